#pragma once

// What the pipeline driver asks of the modules that do the work. The driver decides order,
// parallelism and how failures end the run; every step's work goes through one entry here, so
// the production wiring and the tests' doubles are interchangeable.

#include "authoring/parse_topic.h"
#include "production/background_work.h"
#include "production/production_errors.h"
#include "storage/templates.h"
#include "storage/topic_folders.h"
#include "support/json_file.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tellvane::pipeline {

namespace fs = std::filesystem;

using production::BackgroundWork;
using production::CancelFlag;
using production::check_cancel;
using production::PipelineCancelled;
using production::PipelineExit;
using production::StepUnavailable;

// The channel's own voice settings for podcast synthesis; an absent field follows the global
// setting.
struct PodcastOverrides {
  std::optional<std::string> voice_mode; // "single" or "dual"
  std::optional<std::string> speaker_1;
  std::optional<std::string> speaker_2;
  std::optional<bool> random_order;
  std::optional<int> action; // generation type 0, 3 or 4
  std::optional<double> speech_rate;

  bool any() const {
    return voice_mode || speaker_1 || speaker_2 || random_order || action || speech_rate;
  }
  bool operator==(const PodcastOverrides&) const = default;
};

enum class TimelineMode {
  full,        // the speech was written by the service: the timeline also picks the scenes
  timing_only, // the speech reads the script: only the scene times are planned
};

std::string_view timeline_mode_name(TimelineMode mode); // "full", "timing_only"

// What the images, covers and video steps of a video run get from the driver.
struct VideoRunContext {
  std::string topic_name;
  templates::ContentTemplate channel;
  storage::TopicDirs dirs;
  // The parsed script; its scene prompts are the ones aligned with the timeline when that
  // applies.
  authoring::TopicData topic;
  int generation_type = 0;
  fs::path content_path;  // content.md
  fs::path audio_path;    // audio/podcast.mp3
  fs::path srt_path;      // audio/subtitles.srt
  fs::path timeline_path; // audio/scene_timeline.json
  // Nothing when recognition failed in this run; the video step drops a file that does not exist.
  std::optional<fs::path> subtitle_path;
  // The timeline file only when it is usable for the current script and exists.
  std::optional<fs::path> usable_timeline;
  std::string video_stem;
  fs::path video_path; // 发布/<stem>.mp4
  bool allow_incomplete_video = false;
  CancelFlag cancel; // of the background set this step runs in; empty in the main flow
};

// A set of background tasks to start beside a run: each runs the driver for the same topic with
// exactly `steps`, as a parallel child.
struct BackgroundSpec {
  std::string name;
  std::vector<std::string> steps;
};

// What the article run of an article channel gets from the driver.
struct ArticleRunRequest {
  std::string topic_name;
  templates::ContentTemplate channel;
  std::vector<std::string> steps; // already normalised
  bool parallel_child = false;
  CancelFlag cancel;
  // Starts background work registered with the driver, which cancels it when the run fails.
  // The article run waits for it itself at its join point.
  std::function<BackgroundWork&(std::vector<BackgroundSpec>)> start_background;
};

struct StepServices {
  // Script generation: the user's raw material (an error when there is none), then the script
  // written as content.md.
  std::function<std::string(const std::string& topic, const std::string& channel_key)>
      load_user_brief;
  std::function<void(const std::string& topic, const std::string& brief,
                     const std::string& channel_key, const fs::path& prompt_path)>
      write_content_md;

  // Speech. An existing output file is left in place.
  std::function<void(const std::string& dialogue_text, const fs::path& output,
                     const std::vector<authoring::DialogueLine>& lines,
                     const PodcastOverrides& overrides)>
      generate_podcast;
  std::function<void(const std::vector<authoring::DialogueLine>& lines, const fs::path& output,
                     const std::string& speaker, const std::string& instruction,
                     std::optional<double> speech_rate)>
      generate_single_voice;

  // Recognition into an SRT file (an existing one is reused), and the scene timeline.
  std::function<void(const fs::path& audio, const fs::path& srt,
                     const std::vector<std::string>& context)>
      transcribe_to_srt;
  std::function<void(const fs::path& audio, const fs::path& srt,
                     const std::vector<std::string>& scene_prompts, const fs::path& output,
                     const std::vector<std::string>& dialogue_texts, TimelineMode mode)>
      build_scene_timeline;

  // Image routing: whether every image of a run may be generated at once.
  std::function<bool()> is_full_image_concurrency;

  // The images, covers and video steps, with their own stage lines and orderly stops
  // (PipelineExit).
  std::function<void(const VideoRunContext&)> run_images_step;
  std::function<void(const VideoRunContext&)> run_covers_step;
  std::function<void(const VideoRunContext&)> run_video_step;

  // The article run of an article channel, and the conversion of a video topic into an article.
  std::function<Json(const ArticleRunRequest&)> run_article;
  std::function<Json(const std::string& topic, const templates::ContentTemplate& channel)>
      run_video_to_article;
};

} // namespace tellvane::pipeline
