#include "visuals/video/video_encoding.h"

#include "production/media_tools.h"
#include "support/console.h"
#include "support/process.h"
#include "support/regex.h"
#include "support/text.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fmt/format.h>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace tellvane::visuals {

std::string concat_list_text(const std::vector<FrameEntry>& entries) {
  auto file_line = [](const fs::path& frame) {
    return production::media::concat_list_line(frame) + "\n";
  };
  std::string out = "ffconcat version 1.0\n";
  for (const auto& entry : entries)
    out += file_line(entry.frame) + fmt::format("duration {:.4f}\n", entry.seconds);
  if (!entries.empty()) out += file_line(entries.back().frame);
  return out;
}

std::string drawtext_font_path(const std::string& font_path) {
  std::string out = fs::path(font_path).generic_string();
  out = text::replace_all(out, "\\", "\\\\");
  out = text::replace_all(out, ":", "\\:");
  return text::replace_all(out, "'", "\\'");
}

namespace {

std::string drawtext_enabled(const std::string& font_path, const std::string& text_file,
                             const std::string& enable) {
  return fmt::format("drawtext=fontfile='{}':textfile='{}':expansion=none:"
                     "enable='{}':fontcolor=white:fontsize={}:"
                     "bordercolor=black:borderw={}:shadowcolor=black@0.6:shadowx=2:shadowy=2:"
                     "line_spacing=8:x=(w-text_w)/2:y=h-text_h-{}",
                     drawtext_font_path(font_path), text_file, enable, SUBTITLE_FONT_SIZE,
                     SUBTITLE_BORDER_WIDTH, SUBTITLE_BOTTOM_MARGIN);
}

} // namespace

std::string drawtext_filter(const std::string& font_path, const std::string& text_file,
                            double start, double end) {
  return drawtext_enabled(font_path, text_file,
                          fmt::format("between(t,{:.3f},{:.3f})", start, end));
}

std::string drawtext_filter_for_frames(const std::string& font_path, const std::string& text_file,
                                       long long first, long long last) {
  return drawtext_enabled(font_path, text_file, fmt::format("between(n,{},{})", first, last));
}

double bgm_fade_seconds(double length) {
  return std::min(2.0, std::max(0.5, length * 0.05));
}

namespace {

const std::vector<std::string> VIDEO_CODEC = {
    "-c:v", "libx264", "-preset", "ultrafast", "-tune", "stillimage", "-crf", "23", "-r", "30"};
const std::vector<std::string> AUDIO_CODEC = {"-c:a", "aac", "-b:a", "192k"};

void append(std::vector<std::string>& args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
}

// The podcast and music inputs.
void append_sound_inputs(std::vector<std::string>& args, const EncodePlan& plan) {
  append(args, {"-i", plan.audio.string()});
  if (plan.bgm) append(args, {"-stream_loop", "-1", "-i", plan.bgm->string()});
}

// How the sound inputs are mixed; `maps` come between the music's mix and its output label.
std::vector<std::string> sound_mixing(const EncodePlan& plan, int first,
                                      const std::vector<std::string>& maps) {
  if (!plan.bgm) return {"-af", fmt::format("apad,volume={:.4f}", plan.podcast_volume)};
  const double fade = bgm_fade_seconds(plan.length);
  const double fade_start = std::max(0.0, plan.length - fade);
  std::vector<std::string> mixing = {
      "-filter_complex",
      fmt::format("[{}:a]apad,volume={:.4f}[pod];[{}:a]volume={:.4f},atrim=duration={:.3f},"
                  "asetpts=PTS-STARTPTS,afade=t=out:st={:.3f}:d={:.3f}[bgm];"
                  "[pod][bgm]amix=inputs=2:duration=longest:dropout_transition=0[aout]",
                  first, plan.podcast_volume, first + 1, plan.bgm_volume, plan.length, fade_start,
                  fade)};
  append(mixing, maps);
  append(mixing, {"-map", "[aout]"});
  return mixing;
}

} // namespace

std::vector<std::string> encode_arguments(const EncodePlan& plan) {
  std::vector<std::string> args = {
      "-y", "-hide_banner",           "-loglevel", "error", "-stats", "-f", "concat", "-safe", "0",
      "-i", plan.concat_list.string()};
  append_sound_inputs(args, plan);
  append(args, {"-filter_script:v", plan.filter_script.string()});
  append(args, sound_mixing(plan, 1, {"-map", "0:v"}));
  append(args, {"-t", fmt::format("{:.3f}", plan.length)});
  append(args, VIDEO_CODEC);
  append(args, AUDIO_CODEC);
  append(args, {"-pix_fmt", "yuv420p", "-shortest", "-threads", "0", "-movflags", "+faststart",
                plan.output.string()});
  return args;
}

std::vector<std::string> piece_arguments(const fs::path& concat_list, const fs::path& filter_script,
                                         long long frames, const std::vector<long long>& key_frames,
                                         int encoder_threads, const fs::path& output) {
  std::vector<std::string> args = {"-y",
                                   "-hide_banner",
                                   "-loglevel",
                                   "error",
                                   "-stats",
                                   "-f",
                                   "concat",
                                   "-safe",
                                   "0",
                                   "-i",
                                   concat_list.string(),
                                   "-filter_script:v",
                                   filter_script.string(),
                                   "-frames:v",
                                   std::to_string(frames),
                                   "-an"};
  if (!key_frames.empty()) {
    std::vector<std::string> terms;
    for (long long frame : key_frames)
      terms.push_back(fmt::format("eq(n,{})", frame));
    append(args, {"-force_key_frames", "expr:" + text::join(terms, "+")});
  }
  append(args, VIDEO_CODEC);
  append(args, {"-pix_fmt", "yuv420p", "-threads", std::to_string(encoder_threads), "-f", "h264",
                output.string()});
  return args;
}

std::vector<std::string> sound_arguments(const EncodePlan& plan, const fs::path& output) {
  std::vector<std::string> args = {"-y", "-hide_banner", "-loglevel", "error", "-nostats"};
  append_sound_inputs(args, plan);
  append(args, sound_mixing(plan, 0, {}));
  append(args, {"-vn", "-t", fmt::format("{:.3f}", plan.length)});
  append(args, AUDIO_CODEC);
  args.push_back(output.string());
  return args;
}

std::vector<std::string> join_arguments(const fs::path& video_stream, const fs::path& sound,
                                        double length, const fs::path& output) {
  return {"-y",
          "-hide_banner",
          "-loglevel",
          "error",
          "-nostats",
          "-r",
          fmt::format("{:g}", FRAME_RATE),
          "-f",
          "h264",
          "-i",
          video_stream.string(),
          "-i",
          sound.string(),
          "-map",
          "0:v",
          "-map",
          "1:a",
          "-c",
          "copy",
          "-t",
          fmt::format("{:.3f}", length),
          "-movflags",
          "+faststart",
          output.string()};
}

fs::path partial_video_path(const fs::path& video) {
  return video.parent_path() / ("." + video.stem().string() + ".part.mp4");
}

bool FfmpegStderrRelay::is_noise(std::string_view line) {
  static const Regex header_missing(R"(\[mp3float @ [^\]]*\].*Header missing)");
  static const Regex invalid_data(
      R"(Error while decoding stream #\d+:\d+: Invalid data found when processing input)");
  static const Regex repeated(R"(Last message repeated \d+ times)");
  return header_missing.search(line) || invalid_data.search(line) || repeated.search(line);
}

bool FfmpegStderrRelay::is_progress(std::string_view line) {
  return line.starts_with("frame=") && line.find(" time=") != std::string_view::npos;
}

FfmpegStderrRelay::FfmpegStderrRelay(Sink out)
    : out_(std::move(out)), lines_([this](std::string line) {
        line.pop_back(); // the "\n" every line ends in
        emit(line);
      }) {}

void FfmpegStderrRelay::finish() {
  lines_.finish();
  if (progress_last_) out_("\n");
  progress_last_ = false;
}

void FfmpegStderrRelay::emit(std::string_view line) {
  if (text::is_blank(line) || is_noise(line)) return;
  if (is_progress(line)) {
    out_("\r" + std::string(line));
    progress_last_ = true;
  } else {
    out_((progress_last_ ? "\n" : "") + std::string(line) + "\n");
    progress_last_ = false;
  }
}

namespace {

struct EncodeProgress {
  long long frames = 0;
  double seconds = 0;
};

// ffmpeg's "frame=  123 fps= 60 ... time=00:00:04.10 ..." as frames and seconds.
std::optional<EncodeProgress> parse_progress(std::string_view line) {
  static const Regex pattern(R"(^frame=\s*(\d+).*\btime=(\d+):(\d+):(\d+(?:\.\d+)?))");
  const auto m = pattern.search(line);
  if (!m) return std::nullopt;
  return EncodeProgress{std::stoll(m->group(1)), std::stod(m->group(2)) * 3600 +
                                                     std::stod(m->group(3)) * 60 +
                                                     std::stod(m->group(4))};
}

std::string progress_line(const EncodeProgress& p) {
  const auto centis = static_cast<long long>(p.seconds * 100);
  return fmt::format("frame={:6d} time={:02d}:{:02d}:{:02d}.{:02d}\n", p.frames, centis / 360000,
                     centis / 6000 % 60, centis / 100 % 60, centis % 100);
}

} // namespace

std::vector<int> run_ffmpeg_side_by_side(const std::vector<std::vector<std::string>>& runs,
                                         const fs::path& cwd,
                                         const std::vector<FramesShown>& frames_shown) {
  constexpr auto STOP_GRACE = std::chrono::seconds(2);
  ProcessOptions options;
  options.cwd = cwd;
  options.stdout_mode = ProcessOptions::Stream::null;
  options.stderr_mode = ProcessOptions::Stream::pipe;
  std::vector<Process> processes;
  try {
    for (const auto& arguments : runs) {
      std::vector<std::string> argv = {"ffmpeg"};
      argv.insert(argv.end(), arguments.begin(), arguments.end());
      processes.push_back(Process::start(argv, options));
    }
  } catch (...) {
    for (auto& process : processes)
      process.stop_group(STOP_GRACE);
    throw;
  }

  std::mutex relay_mutex;
  FfmpegStderrRelay relay(console::write_err);
  std::vector<EncodeProgress> progress(runs.size());
  std::vector<int> statuses(runs.size(), 0);
  std::atomic<bool> failed{false};
  std::vector<std::thread> readers;
  for (std::size_t i = 0; i < processes.size(); ++i)
    readers.emplace_back([&, i] {
      LineSplitter lines([&](std::string line) {
        std::lock_guard lock(relay_mutex);
        if (auto p = parse_progress(line)) {
          if (i < frames_shown.size() && frames_shown[i]) {
            p->frames = frames_shown[i](p->frames);
            p->seconds = static_cast<double>(p->frames) / FRAME_RATE;
          }
          progress[i] = *p;
          EncodeProgress total;
          for (const auto& each : progress) {
            total.frames += each.frames;
            total.seconds += each.seconds;
          }
          relay.feed(progress_line(total));
        } else {
          relay.feed(line);
        }
      });
      read_lines(processes[i].stderr_fd(), lines);
      statuses[i] = processes[i].wait();
      // The video fails as a whole: the other runs' work would be thrown away.
      if (statuses[i] != 0 && !failed.exchange(true))
        for (std::size_t j = 0; j < processes.size(); ++j)
          if (j != i) processes[j].stop_group(STOP_GRACE);
    });
  for (auto& reader : readers)
    reader.join();
  relay.finish();
  return statuses;
}

int run_ffmpeg(const std::vector<std::string>& arguments, const fs::path& cwd) {
  return run_ffmpeg_side_by_side({arguments}, cwd).front();
}

} // namespace tellvane::visuals
