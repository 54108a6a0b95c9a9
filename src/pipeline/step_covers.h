#pragma once

// The covers step of a video run: the opening image images/s_00.png (mirrored as the 16:9
// release cover) and the 4:3 and 3:4 release covers, generated side by side; covers the user
// uploaded are reused, and covers left in images/ by older versions move to the release folder.

#include "pipeline/video_run_context.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tellvane::pipeline {

// The landscape cover prompt, the portrait one standing in when it is empty (and the other way
// round): a script may carry only one of them.
std::string landscape_cover_prompt(const authoring::TopicData& topic);
std::string portrait_cover_prompt(const authoring::TopicData& topic);

// Cover jobs run under the image slots shared with the scene images (the article run draws its
// head image the same way). Busy slots print "[covers] ⛔ 并发受限，任务终止：…", then `busy_hint`
// when given, and end the run with production::PipelineExit(2).
void run_cover_jobs(const std::vector<std::function<void()>>& jobs, int max_concurrency,
                    const production::CancelFlag& cancel, std::string_view busy_hint);

// Throws production::PipelineExit after printing why (busy slots, failed covers).
void run_covers_step(const VideoRunContext& ctx);

} // namespace tellvane::pipeline
