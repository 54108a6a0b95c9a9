#include "launcher/production_services.h"

#include "speech/asr_volcengine.h"
#include "speech/tts_doubao.h"
#include "storage/config.h"
#include "support/text.h"
#include "visuals/image_steps.h"
#include "visuals/scene_images.h"
#include "visuals/scene_timeline.h"

namespace tellvane::launcher {

using namespace pipeline;

namespace {

// Each entry names the step the user selected, so the job log says which part of the run this
// build cannot do.
[[noreturn]] void unavailable(std::string_view step, std::string_view module) {
  throw StepUnavailable(step, std::string(module) + "还未包含在本版本中");
}

} // namespace

StepServices production_step_services() {
  StepServices s;
  s.load_user_brief = [](const std::string&, const std::string&) -> std::string {
    unavailable("content", "脚本生成模块");
  };
  s.write_content_md = [](const std::string&, const std::string&, const std::string&,
                          const fs::path&) { unavailable("content", "脚本生成模块"); };
  s.generate_podcast = speech::generate_podcast;
  s.generate_single_voice = [](const std::vector<authoring::DialogueLine>&, const fs::path&,
                               const std::string&, const std::string&, std::optional<double>) {
    unavailable("audio", "单人语音指令配音模块");
  };
  s.transcribe_to_srt = [](const fs::path& audio, const fs::path& srt,
                           const std::vector<std::string>& context) {
    speech::transcribe_to_srt(audio, srt, std::nullopt, false, context);
  };
  s.build_scene_timeline = [](const fs::path& audio, const fs::path& srt,
                              const std::vector<std::string>& scene_prompts, const fs::path& output,
                              const std::vector<std::string>& dialogue_texts, TimelineMode mode) {
    visuals::build_scene_timeline(audio, srt, scene_prompts, output, std::nullopt, dialogue_texts,
                                  mode);
  };
  s.is_full_image_concurrency = [] {
    return config::settings() && visuals::is_full_image_concurrency();
  };
  s.run_images_step = visuals::run_images_step;
  s.run_covers_step = visuals::run_covers_step;
  s.run_video_step = visuals::run_video_step;
  s.run_article = [](const ArticleRunRequest& request) -> Json {
    unavailable(request.steps.empty() ? "article" : text::join(request.steps, " "), "图文流水线");
  };
  s.run_video_to_article = [](const std::string&, const templates::ContentTemplate&) -> Json {
    unavailable("article_rewrite / article_review", "视频转图文模块");
  };
  return s;
}

} // namespace tellvane::launcher
