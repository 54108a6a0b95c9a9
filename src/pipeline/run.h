#pragma once

// The pipeline driver: turns one topic into its products in the pipeline child process,
// reporting progress as plain lines on standard output (the workbench relays them unchanged).

#include "pipeline/command_line.h"
#include "pipeline/step_services.h"
#include "support/json_file.h"

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tellvane::pipeline {

// The pipeline command line (the arguments after --run-pipeline, without a program name).
// Returns the child's exit status: 0 done, 1 failed, 2 orderly stop or usage error.
// `services` does each step's work (the launcher passes the modules of this build).
int pipeline_main(const std::vector<std::string>& args, const StepServices& services);

// One run inside one production retry budget. Returns the result map ("content", "audio",
// "cover_landscape", "cover_portrait", "scene_intro", ["subtitle"], ["scene_timeline"],
// "video", "release" for a video run). Orderly stops come out as PipelineExit after their lines
// were printed (budget exhausted: "[retry-budget] ⛔ …", status 2); other failures as the error.
Json run_pipeline(const std::string& topic_name, const std::optional<std::string>& template_key,
                  const std::vector<std::string>& steps, bool allow_incomplete_video,
                  const StepServices& services);

} // namespace tellvane::pipeline
