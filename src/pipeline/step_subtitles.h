#pragma once

// The subtitles step: the spoken audio recognised into audio/subtitles.srt, then the scene
// timeline planned on it. Either failing only costs the subtitles or the timing, so both are
// warnings — unless the failure must end the run (see ends_run).

#include "pipeline/step_work.h"

namespace tellvane::pipeline {

// Drops ctx.subtitle_path when recognition failed. Returns whether a timeline was planned for
// the new subtitles.
bool run_subtitles_step(VideoRunContext& ctx, const authoring::TopicData& topic,
                        visuals::TimelineMode mode, StepWork& work);

} // namespace tellvane::pipeline
