/*
 * Decides whether the topic's script content.md must be written, and writes it from the user's
 * brief through StepWork inside the content stage's lines.
 */
#include "pipeline/step_content.h"

#include "production/stage_lines.h"
#include "production/steps.h"
#include "storage/topic_material.h"

namespace tellvane::pipeline {

bool script_due(const std::vector<std::string>& steps, const std::filesystem::path& topic_root) {
  std::error_code ec;
  // An error while checking content.md counts as no script, so material alone then triggers
  // writing one.
  return production::has_step(steps, "content") ||
         (!std::filesystem::is_regular_file(topic_root / "content.md", ec) &&
          storage::material_file(topic_root));
}

void run_content_step(const std::string& topic, const templates::ContentTemplate& channel,
                      StepWork& work) {
  production::stage_start("content", "生成文案");
  production::section_line("[content] 生成 content.md ...");
  // The brief is loaded first because write_content_md takes it as input.
  const std::string brief = work.load_user_brief(topic, channel.key);
  work.write_content_md(topic, brief, channel.key, channel.prompt_path);
  production::stage_end("content");
}

} // namespace tellvane::pipeline
