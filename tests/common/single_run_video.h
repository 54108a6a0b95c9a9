#pragma once

// The video as one ffmpeg run composes it with the frame rate first and every subtitle's
// drawtext evaluated on every frame, then the colour conversion: the form the composer's pieces
// replaced, kept to hold them to the same picture and sound and to time them against.

#include "storage/subtitle_file.h"
#include "support/files.h"
#include "support/process.h"
#include "support/text.h"
#include "visuals/video/video_encoding.h"
#include "visuals/video/video_frames.h"
#include "visuals/video/video_timing.h"

#include <filesystem>
#include <fmt/format.h>
#include <optional>
#include <string>
#include <vector>

namespace tellvane::testing {

struct SingleRunVideo {
  std::filesystem::path cover;
  std::vector<std::filesystem::path> scenes;
  visuals::VideoTiming timing;
  std::vector<storage::SubtitleCue> cues;
  std::filesystem::path font;
  std::filesystem::path audio;
  std::optional<std::filesystem::path> bgm;
  double podcast_volume = 1.3;
  double bgm_volume = 0.09;
  std::filesystem::path output;
};

// Prepares the frames as the composer does, into `work`, so that the encode alone can be timed.
inline visuals::EncodePlan prepare_single_run(const SingleRunVideo& video,
                                              const std::filesystem::path& work) {
  namespace fs = std::filesystem;
  using namespace visuals;
  fs::create_directories(work / "subs");
  std::vector<FrameTask> tasks = {{video.cover, work / "cover.jpg", {}, {}}};
  for (std::size_t i = 0; i < video.scenes.size(); ++i)
    tasks.push_back({video.scenes[i], work / fmt::format("s_{:03d}.jpg", i), {}, {}});
  prepare_frames(tasks, 2, {});
  std::vector<FrameEntry> entries = {{tasks[0].output, video.timing.cover, {}}};
  for (std::size_t i = 0; i < video.timing.scenes.size(); ++i)
    entries.push_back({tasks[i + 1].output, video.timing.scenes[i], {}});
  files::write_atomic(work / "concat.txt", concat_list_text(entries));

  std::vector<std::string> filters = {"fps=30"};
  for (std::size_t k = 0; k < video.cues.size(); ++k) {
    const std::string name = fmt::format("subs/{:04d}.txt", k);
    files::write_atomic(work / name, video.cues[k].text);
    filters.push_back(drawtext_filter(video.font.string(), name, video.cues[k].start_seconds(),
                                      video.cues[k].end_seconds()));
  }
  filters.push_back("format=yuv420p");
  files::write_atomic(work / "vf.txt", text::join(filters, ","));

  EncodePlan plan;
  plan.concat_list = work / "concat.txt";
  plan.audio = fs::absolute(video.audio);
  plan.bgm = video.bgm;
  plan.filter_script = work / "vf.txt";
  plan.length = video.timing.total();
  plan.podcast_volume = video.podcast_volume;
  plan.bgm_volume = video.bgm_volume;
  plan.output = fs::absolute(video.output);
  return plan;
}

// The encode of a prepared plan; returns ffmpeg's result.
inline RunResult encode_single_run(const visuals::EncodePlan& plan) {
  std::vector<std::string> argv = {"ffmpeg"};
  for (auto& arg : visuals::encode_arguments(plan))
    argv.push_back(arg);
  ProcessOptions options;
  options.cwd = plan.concat_list.parent_path();
  return run_capture(argv, std::chrono::minutes(30), options);
}

} // namespace tellvane::testing
