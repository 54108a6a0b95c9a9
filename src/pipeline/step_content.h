#pragma once

// The content step: the user's material becomes the topic's script, content.md.

#include "pipeline/step_work.h"

#include <filesystem>
#include <string>
#include <vector>

namespace tellvane::pipeline {

// The script is written when the step is asked for, and also when the topic has its material
// but no script yet: a run started from material alone must not stop at a missing script.
bool script_due(const std::vector<std::string>& steps, const std::filesystem::path& topic_root);

void run_content_step(const std::string& topic, const templates::ContentTemplate& channel,
                      StepWork& work);

} // namespace tellvane::pipeline
