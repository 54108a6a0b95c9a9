#include "pipeline/step_subtitles.h"

#include "production/stage_lines.h"
#include "support/console.h"
#include "support/error.h"

#include <fmt/format.h>

namespace tellvane::pipeline {

namespace {

bool file_exists(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::vector<std::string> dialogue_texts(const authoring::TopicData& topic) {
  std::vector<std::string> texts;
  texts.reserve(topic.dialogue.size());
  for (const auto& line : topic.dialogue)
    texts.push_back(line.text);
  return texts;
}

// Recognition and timeline failures are downgraded to warnings, except those that end a run: a
// used-up budget means stop paying, and the others are stops already decided or explained.
void warn_unless_fatal(const std::exception& e, std::string_view warning) {
  if (ends_run(kind_of(e))) throw;
  console::print(fmt::format("  警告：{}。原因: {}", warning, e.what()));
}

} // namespace

bool run_subtitles_step(VideoRunContext& ctx, const authoring::TopicData& topic,
                        visuals::TimelineMode mode, StepWork& work) {
  production::check_cancel(ctx.cancel);
  production::stage_start("subtitles", "识别播客语音生成字幕 ...");
  bool timeline_planned = false;
  try {
    work.transcribe_to_srt(ctx.audio_path, ctx.srt_path, dialogue_texts(topic));
  } catch (const std::exception& e) {
    warn_unless_fatal(e, "语音识别失败，将跳过字幕叠加");
    ctx.subtitle_path.reset();
  }
  if (file_exists(ctx.srt_path) && !topic.scene_image_prompts.empty()) {
    try {
      work.build_scene_timeline(ctx.audio_path, ctx.srt_path, topic.scene_image_prompts,
                                ctx.timeline_path, dialogue_texts(topic), mode);
      timeline_planned = file_exists(ctx.timeline_path);
    } catch (const std::exception& e) {
      warn_unless_fatal(e, "场景时间轴生成失败，将回退到均分模式");
    }
  }
  production::stage_end("subtitles");
  return timeline_planned;
}

} // namespace tellvane::pipeline
