// Video composition measured side by side in one run, for podcasts of 60 s, 180 s and 600 s with
// a scene per 18 s and a subtitle per 3 s:
//  - the composer (frames, pieces encoded side by side, join) ÷ the one-run form of the same
//    inputs (frames, then one ffmpeg with the frame rate first and every subtitle evaluated on
//    every frame), and the composer's time ÷ the video's length;
//  - frame preparation with 1 worker ÷ with 2 workers.

#include "bench_support.h"
#include "common/single_run_video.h"
#include "production/media_tools.h"
#include "storage/config.h"
#include "storage/subtitle_file.h"
#include "support/environment.h"
#include "support/files.h"
#include "support/process.h"
#include "visuals/video/video_composer.h"
#include "visuals/video/video_encoding.h"
#include "visuals/video/video_frames.h"
#include "visuals/video/video_timing.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#include <vips/vips.h>

using namespace tellvane;
using namespace tellvane::visuals;

using namespace tellvane::bench;

namespace {

constexpr double kLengths[] = {60, 180, 600};
constexpr double kSecondsPerScene = 18;
constexpr double kSecondsPerCue = 3;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench set-up failed: %s\n", what);
    std::exit(1);
  }
}

// A smooth random picture of the size the image services deliver.
void write_picture(const fs::path& path, int seed) {
  VipsImage* noise = nullptr;
  VipsImage* blurred = nullptr;
  VipsImage* cast = nullptr;
  must(vips_gaussnoise(&noise, 2560, 1440, "mean", 128.0, "sigma", 60.0, "seed", seed, nullptr) ==
           0,
       "noise");
  VipsImage* bands[3] = {noise, noise, noise};
  VipsImage* rgb = nullptr;
  must(vips_bandjoin(bands, &rgb, 3, nullptr) == 0, "bands");
  must(vips_gaussblur(rgb, &blurred, 6.0, nullptr) == 0, "blur");
  must(vips_cast_uchar(blurred, &cast, nullptr) == 0, "cast");
  must(vips_pngsave(cast, path.c_str(), "compression", 1, nullptr) == 0, "png");
  for (VipsImage* image : {noise, rgb, blurred, cast})
    g_object_unref(image);
}

// Runs `fn` with standard error sent to /dev/null (ffmpeg's progress would drown the results).
template <typename F> double timed_quietly(F&& fn) {
  std::fflush(nullptr);
  const int saved_err = ::dup(2);
  const int saved_out = ::dup(1);
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, 2);
  ::dup2(null, 1);
  const auto start = Clock::now();
  fn();
  const double elapsed = seconds_since(start);
  std::fflush(nullptr);
  ::dup2(saved_err, 2);
  ::dup2(saved_out, 1);
  for (int fd : {saved_err, saved_out, null})
    ::close(fd);
  return elapsed;
}

struct Measured {
  double length = 0;
  double composer = 0;
  double one_run = 0;
};

Measured measure(const fs::path& dir, double length) {
  const int scenes = static_cast<int>(length / kSecondsPerScene);
  std::printf("preparing a %.0f s podcast, %d scenes and %d subtitles...\n", length, scenes,
              static_cast<int>(length / kSecondsPerCue));
  const fs::path audio = dir / "podcast.mp3";
  must(run_capture({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                    fmt::format("sine=frequency=330:duration={}", length), "-ar", "24000", "-c:a",
                    "libmp3lame", "-b:a", "64k", audio.string()})
               .exit_code == 0,
       "audio");
  VideoRequest request;
  request.cover_path = dir / "s_00.png";
  write_picture(request.cover_path, 0);
  for (int i = 1; i <= scenes; ++i) {
    request.scene_paths.push_back(dir / fmt::format("s_{:02d}.png", i));
    write_picture(request.scene_paths.back(), i);
  }
  std::vector<storage::SubtitleCue> cues;
  for (long long start = 0; start + 2800 <= static_cast<long long>(length * 1000);
       start += static_cast<long long>(kSecondsPerCue * 1000))
    cues.push_back({start, start + 2800,
                    fmt::format("第 {} 句字幕，讲一讲海边的灯塔和守望者", cues.size() + 1)});
  request.subtitle_path = dir / "subtitles.srt";
  files::write_atomic(*request.subtitle_path, storage::format_srt(cues));
  request.audio_path = audio;
  request.output_path = dir / "composed.mp4";
  request.force = true;

  tellvane::testing::SingleRunVideo one;
  one.cover = request.cover_path;
  one.scenes = request.scene_paths;
  one.timing = even_split(*production::media::audio_duration_seconds(audio), scenes, 10);
  one.cues = cues;
  one.font = *config::resolve_subtitle_font_path();
  one.audio = audio;
  one.output = dir / "one_run.mp4";

  Measured m;
  m.length = one.timing.total();
  m.one_run = timed_quietly([&] {
    const auto plan = tellvane::testing::prepare_single_run(one, dir / "one_run");
    must(tellvane::testing::encode_single_run(plan).exit_code == 0, "one run");
  });
  m.composer = timed_quietly([&] { compose_video(request); });
  std::printf("  %.0f s video: composer %.2f s, one run %.2f s, ratio %.3f, composer / length "
              "%.3f\n",
              m.length, m.composer, m.one_run, m.composer / m.one_run, m.composer / m.length);
  return m;
}

} // namespace

int main() {
  const auto work = files::TempPath::folder("tellvane-video-bench-");
  const fs::path dir = work.path();
  environment::set("VIDEO_MAKER_HOME", (dir / "home").string());
  files::write_atomic(dir / "home/模板文件/视频/manifest.json",
                      R"({"name": "视频", "release_tags": "#视频", "mode": "video"})");
  files::write_atomic(dir / "home/模板文件/视频/prompt.md", "# 说明\n");
  files::write_atomic(dir / "home/.env", "COVER_DURATION=10\n");
  config::load();
  vips_init("bench");
  must(config::resolve_subtitle_font_path().has_value(), "a subtitle font");

  std::vector<Measured> results;
  for (double length : kLengths) {
    const fs::path folder = dir / fmt::format("v{:.0f}", length);
    fs::create_directories(folder);
    results.push_back(measure(folder, length));
    fs::remove_all(folder);
  }

  // Frame preparation alone, on the pictures of a 180 s video.
  const fs::path frames = dir / "frames";
  fs::create_directories(frames);
  std::vector<FrameTask> tasks;
  for (int i = 0; i <= 10; ++i) {
    tasks.push_back(
        {frames / fmt::format("s_{:02d}.png", i), frames / fmt::format("s_{:03d}.jpg", i), {}, {}});
    write_picture(tasks.back().source, i);
  }
  const double one_worker = timed_quietly([&] { prepare_frames(tasks, 1, {}); });
  const double two_workers = timed_quietly([&] { prepare_frames(tasks, 2, {}); });

  std::printf("\nvideo composition, composer ÷ the one-run form of the same inputs:\n");
  for (const auto& m : results)
    std::printf("  %4.0f s video: ratio %.3f (%.2f s ÷ %.2f s); composer ÷ video length %.3f\n",
                m.length, m.composer / m.one_run, m.composer, m.one_run, m.composer / m.length);
  std::printf("frame preparation, 11 frames: 1 worker %.3f s, 2 workers %.3f s, ratio %.2f\n",
              one_worker, two_workers, one_worker / two_workers);
  return 0;
}
