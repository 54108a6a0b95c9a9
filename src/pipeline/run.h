#pragma once

#include <string>
#include <vector>

namespace tellvane::pipeline {

// The pipeline command line (the arguments after --run-pipeline, without a program name).
// Returns the child's exit status: 0 done, 1 failed, 2 orderly stop or usage error.
int pipeline_main(const std::vector<std::string>& args);

} // namespace tellvane::pipeline
