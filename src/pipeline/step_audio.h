#pragma once

// The audio step: the script spoken as audio/podcast.mp3, by the two-voice podcast service or,
// for channels set to one voice with voice instructions, by the single-voice service.

#include "pipeline/step_work.h"

namespace tellvane::pipeline {

void run_audio_step(const VideoRunContext& ctx, const authoring::TopicData& topic, StepWork& work);

} // namespace tellvane::pipeline
