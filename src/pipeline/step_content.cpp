#include "pipeline/step_content.h"

#include "production/stage_lines.h"

namespace tellvane::pipeline {

void run_content_step(const std::string& topic, const templates::ContentTemplate& channel,
                      StepWork& work) {
  production::section_line("[content] 生成 content.md ...");
  const std::string brief = work.load_user_brief(topic, channel.key);
  work.write_content_md(topic, brief, channel.key, channel.prompt_path);
}

} // namespace tellvane::pipeline
