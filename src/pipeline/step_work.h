#pragma once

// The driver's one seam: the work of its steps that leaves the process — the chat model, the
// speech and image services, the encoder. The driver decides order, parallelism and how a
// failure ends the run, and hands every piece of such work to a StepWork. ProductionStepWork
// does it for real; the driver's tests pass a double that records what it was asked.
//
// Background steps call into the same object from their own threads, so implementations must
// be safe to call concurrently.

#include "authoring/parse_topic.h"
#include "pipeline/step_article.h"
#include "pipeline/video_run_context.h"
#include "speech/podcast_overrides.h"
#include "storage/templates.h"
#include "support/json.h"
#include "visuals/timeline/timeline_mode.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tellvane::pipeline {

class StepWork {
public:
  virtual ~StepWork() = default;

  // content: the user's raw material (an error when there is none), then the script written as
  // content.md.
  virtual std::string load_user_brief(const std::string& topic, const std::string& channel_key) = 0;
  virtual void write_content_md(const std::string& topic, const std::string& brief,
                                const std::string& channel_key, const fs::path& prompt_path) = 0;

  // audio. An existing output file is left in place.
  virtual void generate_podcast(const std::string& dialogue_text, const fs::path& output,
                                const std::vector<authoring::DialogueLine>& lines,
                                const speech::PodcastOverrides& overrides) = 0;
  virtual void generate_single_voice(const std::vector<authoring::DialogueLine>& lines,
                                     const fs::path& output, const std::string& speaker,
                                     const std::string& instruction,
                                     std::optional<double> speech_rate) = 0;

  // subtitles: recognition into an SRT file (an existing one is reused), and the scene timeline.
  virtual void transcribe_to_srt(const fs::path& audio, const fs::path& srt,
                                 const std::vector<std::string>& context) = 0;
  virtual void build_scene_timeline(const fs::path& audio, const fs::path& srt,
                                    const std::vector<std::string>& scene_prompts,
                                    const fs::path& output,
                                    const std::vector<std::string>& dialogue_texts,
                                    visuals::TimelineMode mode) = 0;

  // Whether every image of a run may be generated at once (decides what runs beside what).
  virtual bool full_image_concurrency() = 0;

  // The images, covers and video steps, with their own stage lines and orderly stops
  // (production::PipelineExit).
  virtual void images(const VideoRunContext& ctx) = 0;
  virtual void covers(const VideoRunContext& ctx) = 0;
  virtual void video(const VideoRunContext& ctx) = 0;

  // The article run of an article channel, and the conversion of a video topic into an article.
  virtual Json article(const ArticleRunRequest& request) = 0;
  virtual Json video_to_article(const std::string& topic,
                                const templates::ContentTemplate& channel) = 0;
};

// The steps done by this build's modules. Steps whose module is not part of the build throw
// production::StepUnavailable naming the step, so the job log says which part of the run this
// build cannot do.
class ProductionStepWork final : public StepWork {
public:
  std::string load_user_brief(const std::string& topic, const std::string& channel_key) override;
  void write_content_md(const std::string& topic, const std::string& brief,
                        const std::string& channel_key, const fs::path& prompt_path) override;
  void generate_podcast(const std::string& dialogue_text, const fs::path& output,
                        const std::vector<authoring::DialogueLine>& lines,
                        const speech::PodcastOverrides& overrides) override;
  void generate_single_voice(const std::vector<authoring::DialogueLine>& lines,
                             const fs::path& output, const std::string& speaker,
                             const std::string& instruction,
                             std::optional<double> speech_rate) override;
  void transcribe_to_srt(const fs::path& audio, const fs::path& srt,
                         const std::vector<std::string>& context) override;
  void build_scene_timeline(const fs::path& audio, const fs::path& srt,
                            const std::vector<std::string>& scene_prompts, const fs::path& output,
                            const std::vector<std::string>& dialogue_texts,
                            visuals::TimelineMode mode) override;
  bool full_image_concurrency() override;
  void images(const VideoRunContext& ctx) override;
  void covers(const VideoRunContext& ctx) override;
  void video(const VideoRunContext& ctx) override;
  Json article(const ArticleRunRequest& request) override;
  Json video_to_article(const std::string& topic,
                        const templates::ContentTemplate& channel) override;
};

} // namespace tellvane::pipeline
