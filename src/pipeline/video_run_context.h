#pragma once

// What the steps of a video run share: the topic's folders and products, its parsed script, and
// how the run was asked to behave. The driver fills it in once the script is parsed.

#include "authoring/parse_topic.h"
#include "production/background_work.h"
#include "storage/templates.h"
#include "storage/topic_folders.h"

#include <filesystem>
#include <optional>
#include <string>

namespace tellvane::pipeline {

namespace fs = std::filesystem;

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
  production::CancelFlag cancel; // of the background set this step runs in; empty in the main flow
};

} // namespace tellvane::pipeline
