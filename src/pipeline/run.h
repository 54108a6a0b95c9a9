#pragma once

// The pipeline driver: turns one topic into its products in the pipeline child process,
// reporting progress as plain lines on standard output (the workbench relays them unchanged).
// It decides which steps run, in which order and beside which; each step lives in its own
// step_*.cpp and hands its outside work to a StepWork.

#include "pipeline/step_work.h"
#include "support/json.h"

#include <optional>
#include <string>
#include <vector>

namespace tellvane::pipeline {

// The pipeline command line (the arguments after --run-pipeline, without a program name).
// Returns the child's exit status: 0 done, 1 failed, 2 orderly stop or usage error.
int pipeline_main(const std::vector<std::string>& args, StepWork& work);
// The same with this build's modules doing the work.
int pipeline_main(const std::vector<std::string>& args);

// One run inside one production retry budget. Returns the result map ("content", "audio",
// "cover_landscape", "cover_portrait", "scene_intro", ["subtitle"], ["scene_timeline"],
// "video", "release" for a video run). Orderly stops come out as PipelineExit after their lines
// were printed (budget exhausted: "[retry-budget] ⛔ …", status 2); other failures as the error.
Json run_pipeline(const std::string& topic_name, const std::optional<std::string>& template_key,
                  const std::vector<std::string>& steps, bool allow_incomplete_video,
                  StepWork& work);

} // namespace tellvane::pipeline
