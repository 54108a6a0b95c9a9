#pragma once

// The content step: the user's material becomes the topic's script, content.md.

#include "pipeline/step_work.h"

namespace tellvane::pipeline {

void run_content_step(const std::string& topic, const templates::ContentTemplate& channel,
                      StepWork& work);

} // namespace tellvane::pipeline
