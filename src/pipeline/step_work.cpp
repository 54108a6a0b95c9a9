#include "pipeline/step_work.h"

#include "authoring/script_writer.h"
#include "pipeline/step_covers.h"
#include "pipeline/step_images.h"
#include "pipeline/step_video.h"
#include "speech/asr_volcengine.h"
#include "speech/tts_doubao.h"
#include "speech/tts_seedtts.h"
#include "storage/config.h"
#include "visuals/images/image_routing.h"
#include "visuals/timeline/scene_timeline.h"

namespace tellvane::pipeline {

std::string ProductionStepWork::load_user_brief(const std::string& topic,
                                                const std::string& channel_key) {
  return authoring::load_user_brief(topic, "", channel_key);
}

void ProductionStepWork::write_content_md(const std::string& topic, const std::string& brief,
                                          const std::string& channel_key,
                                          const fs::path& prompt_path) {
  authoring::write_content_md(topic, brief,
                              {.template_key = channel_key, .prompt_path = prompt_path});
}

void ProductionStepWork::generate_podcast(const std::string& dialogue_text, const fs::path& output,
                                          const std::vector<authoring::DialogueLine>& lines,
                                          const speech::PodcastOverrides& overrides) {
  speech::generate_podcast(dialogue_text, output, lines, overrides);
}

void ProductionStepWork::generate_single_voice(const std::vector<authoring::DialogueLine>& lines,
                                               const fs::path& output, const std::string& speaker,
                                               const std::string& instruction,
                                               std::optional<double> speech_rate) {
  speech::generate_single_voice(lines, output, speaker,
                                {.instruction = instruction, .speech_rate = speech_rate});
}

void ProductionStepWork::transcribe_to_srt(const fs::path& audio, const fs::path& srt,
                                           const std::vector<std::string>& context) {
  speech::transcribe_to_srt(audio, srt, {.dialogue_lines = context});
}

void ProductionStepWork::build_scene_timeline(const fs::path& audio, const fs::path& srt,
                                              const std::vector<std::string>& scene_prompts,
                                              const fs::path& output,
                                              const std::vector<std::string>& dialogue_texts,
                                              visuals::TimelineMode mode) {
  visuals::build_scene_timeline(audio, srt, scene_prompts, output, std::nullopt, dialogue_texts,
                                mode);
}

bool ProductionStepWork::full_image_concurrency() {
  return config::settings() && visuals::is_full_image_concurrency();
}

void ProductionStepWork::images(const VideoRunContext& ctx) {
  run_images_step(ctx);
}

void ProductionStepWork::covers(const VideoRunContext& ctx) {
  run_covers_step(ctx);
}

void ProductionStepWork::video(const VideoRunContext& ctx) {
  run_video_step(ctx);
}

Json ProductionStepWork::article(const ArticleRunRequest& request) {
  return run_article(request);
}

Json ProductionStepWork::video_to_article(const std::string& topic,
                                          const templates::ContentTemplate& channel) {
  return run_video_to_article(topic, channel);
}

} // namespace tellvane::pipeline
