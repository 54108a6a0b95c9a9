#pragma once

// The finished landscape video: the opening image, then every scene image in turn over the
// podcast audio, subtitles burned in (or drawn into the frames where ffmpeg has no drawtext),
// optional background music, 1920 × 1080 at 30 frames per second, encoded in pieces side by side
// (video_pieces.h) and joined.

#include "visuals/video/video_frames.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tellvane::visuals {

namespace fs = std::filesystem;

struct VideoRequest {
  fs::path cover_path;               // the opening image
  std::vector<fs::path> scene_paths; // in playing order
  fs::path audio_path;
  fs::path output_path;
  std::vector<std::string> highlights; // shown only without subtitles
  std::optional<fs::path> subtitle_path;
  std::optional<fs::path> scene_timeline_path;
  std::optional<fs::path> bgm_path;     // nothing: no music
  std::optional<double> bgm_volume;     // nothing: the configured BGM_VOLUME
  std::optional<double> podcast_volume; // nothing: the configured PODCAST_VOLUME
  bool force = false;                   // recompose an up-to-date video
  int frame_workers = MAX_FRAME_WORKERS;
};

// Blocking; the caller holds the video composition slot. Prints progress on standard output and
// ffmpeg's own progress and any failure diagnostics on standard error. Throws tellvane::Error.
fs::path compose_video(const VideoRequest& request);

} // namespace tellvane::visuals
