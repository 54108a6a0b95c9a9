#pragma once

// The covers step of a video run: the opening image images/s_00.png (mirrored as the 16:9
// release cover) and the 4:3 and 3:4 release covers, generated side by side; covers the user
// uploaded are reused, and covers left in images/ by older versions move to the release folder.

#include "pipeline/video_run_context.h"

namespace tellvane::pipeline {

// Throws production::PipelineExit after printing why (busy slots, failed covers).
void run_covers_step(const VideoRunContext& ctx);

} // namespace tellvane::pipeline
