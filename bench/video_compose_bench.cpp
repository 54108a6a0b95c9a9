// Video composition for a 3-minute podcast with 10 scenes and 60 subtitles, measured side by
// side in one run:
//  - the whole composition (frames, subtitle chain, encode) ÷ a bare ffmpeg encode of the same
//    concat list and audio with no subtitles, and the composition without subtitles ÷ the same
//    bare encode (what the composer itself adds, apart from ffmpeg burning the subtitles in);
//  - frame preparation with 1 worker ÷ with 2 workers.

#include "bench_support.h"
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

constexpr double kAudioSeconds = 180;
constexpr int kScenes = 10;
constexpr int kRounds = 3;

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

  std::printf("preparing a %.0f s podcast, %d scenes and 60 subtitles...\n", kAudioSeconds,
              kScenes);
  const fs::path audio = dir / "podcast.mp3";
  must(run_capture({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                    fmt::format("sine=frequency=330:duration={}", kAudioSeconds), "-ar", "24000",
                    "-c:a", "libmp3lame", "-b:a", "64k", audio.string()})
               .exit_code == 0,
       "audio");
  VideoRequest request;
  request.cover_path = dir / "s_00.png";
  write_picture(request.cover_path, 0);
  for (int i = 1; i <= kScenes; ++i) {
    request.scene_paths.push_back(dir / fmt::format("s_{:02d}.png", i));
    write_picture(request.scene_paths.back(), i);
  }
  std::vector<storage::SubtitleCue> cues;
  for (int k = 0; k < 60; ++k)
    cues.push_back({k * 3000LL, k * 3000LL + 2800,
                    fmt::format("第 {} 句字幕，讲一讲海边的灯塔和守望者", k + 1)});
  request.subtitle_path = dir / "subtitles.srt";
  files::write_atomic(*request.subtitle_path, storage::format_srt(cues));
  request.audio_path = audio;
  request.output_path = dir / "composed.mp4";
  request.force = true;

  // The bare encode: the same frames, durations and audio, no subtitles.
  std::vector<FrameTask> tasks = {{request.cover_path, dir / "bare/cover.jpg", {}, {}}};
  for (int i = 0; i < kScenes; ++i)
    tasks.push_back({request.scene_paths[static_cast<std::size_t>(i)],
                     dir / fmt::format("bare/s_{:03d}.jpg", i),
                     {},
                     {}});
  fs::create_directories(dir / "bare");
  prepare_frames(tasks, 2, {});
  const VideoTiming timing = even_split(kAudioSeconds, kScenes, 10);
  std::vector<FrameEntry> entries = {{tasks[0].output, timing.cover, {}}};
  for (int i = 0; i < kScenes; ++i)
    entries.push_back({tasks[static_cast<std::size_t>(i) + 1].output,
                       timing.scenes[static_cast<std::size_t>(i)],
                       {}});
  files::write_atomic(dir / "bare/concat.txt", concat_list_text(entries));
  files::write_atomic(dir / "bare/vf.txt", "fps=30,format=yuv420p");
  EncodePlan bare;
  bare.concat_list = dir / "bare/concat.txt";
  bare.audio = audio;
  bare.filter_script = dir / "bare/vf.txt";
  bare.length = timing.total();
  bare.podcast_volume = 1.3;
  bare.output = dir / "bare.mp4";
  std::vector<std::string> bare_argv = {"ffmpeg"};
  for (auto& arg : encode_arguments(bare))
    bare_argv.push_back(arg);

  VideoRequest unsubtitled = request;
  unsubtitled.subtitle_path.reset();

  std::vector<double> composed, composed_plain, encoded, one_worker, two_workers;
  for (int round = 0; round < kRounds; ++round) {
    encoded.push_back(timed_quietly([&] { run_capture(bare_argv); }));
    composed.push_back(timed_quietly([&] { compose_video(request); }));
    composed_plain.push_back(timed_quietly([&] { compose_video(unsubtitled); }));
    one_worker.push_back(timed_quietly([&] { prepare_frames(tasks, 1, {}); }));
    two_workers.push_back(timed_quietly([&] { prepare_frames(tasks, 2, {}); }));
  }

  const double compose_s = median(composed);
  const double bare_s = median(encoded);
  std::printf("composition (frames + 60 burned-in subtitles + encode): %.2f s\n", compose_s);
  std::printf("bare ffmpeg encode of the same concat list and audio:   %.2f s\n", bare_s);
  std::printf("ratio composition / bare encode: %.3f\n", compose_s / bare_s);
  std::printf("composition without subtitles: %.2f s, ratio to the bare encode: %.3f\n",
              median(composed_plain), median(composed_plain) / bare_s);
  std::printf("frame preparation, 11 frames: 1 worker %.3f s, 2 workers %.3f s\n",
              median(one_worker), median(two_workers));
  std::printf("ratio 1 worker / 2 workers: %.2f\n", median(one_worker) / median(two_workers));
  return 0;
}
