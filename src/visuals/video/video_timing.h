#pragma once

// When each picture of a video is on screen: the opening image first, then every scene image in
// turn. The switch times come from the scene timeline when it fits the images, else from an even
// split of the audio. Also which scene shows which highlight line when there are no subtitles,
// and how the pictures are cut where subtitles begin and end when the subtitles are drawn into
// the frames.

#include "storage/subtitle_file.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tellvane::visuals {

namespace fs = std::filesystem;

inline constexpr double FRAME_RATE = 30.0;
inline constexpr double MIN_EVEN_SCENE_SECONDS = 0.4;
inline constexpr double MIN_SHORT_AUDIO_COVER_SECONDS = 1.5;

struct VideoTiming {
  double cover = 0;           // seconds the opening image stays
  std::vector<double> scenes; // seconds per scene image

  double scenes_total() const;
  double total() const { return cover + scenes_total(); }
  // Start of scene i on the video's time line.
  double scene_start(std::size_t i) const;
};

// The audio divided evenly over the scenes after the opening image; a short audio shortens the
// opening first and never gives a scene less than 0.4 s (the video may then outlast the audio).
VideoTiming even_split(double audio_seconds, int scene_count, double cover_setting);

// The timeline's durations when the file fits `scene_count` images; nothing otherwise, after
// printing why when the reason is worth a line.
std::optional<VideoTiming> timeline_timing(const fs::path& timeline_path, int scene_count);

// Highlight line per scene (empty for none).
std::vector<std::string> assign_highlights(const VideoTiming& timing,
                                           const std::vector<std::string>& highlights);

// A still picture and how long it stays.
struct FrameEntry {
  fs::path frame;
  double seconds = 0;
  std::string subtitle; // text drawn over the frame; empty for none

  bool operator==(const FrameEntry&) const = default;
};

// The entries cut at every subtitle start and end that falls inside them, each piece carrying
// the subtitle shown at its middle. Pieces shorter than one frame join the piece before them
// when that piece shows the same picture.
std::vector<FrameEntry> cut_at_subtitles(const std::vector<FrameEntry>& entries,
                                         const std::vector<storage::SubtitleCue>& cues);

} // namespace tellvane::visuals
