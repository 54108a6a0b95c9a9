#pragma once

#include <string>
#include <vector>

namespace tellvane::launcher {

// The process entry: pipeline child mode when the first argument is --run-pipeline, the
// development commands --write-script and --make-voice-samples, else the desktop mode. `args`
// excludes the program name. Returns the exit status.
int launcher_main(const std::vector<std::string>& args);

int run_desktop(const std::vector<std::string>& args);
int run_pipeline_child(const std::vector<std::string>& pipeline_args);

} // namespace tellvane::launcher
