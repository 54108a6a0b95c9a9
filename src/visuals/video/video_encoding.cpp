#include "visuals/video/video_encoding.h"

#include "production/media_tools.h"
#include "support/console.h"
#include "support/process.h"
#include "support/regex.h"
#include "support/text.h"

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>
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

std::string drawtext_filter(const std::string& font_path, const std::string& text_file,
                            double start, double end) {
  return fmt::format("drawtext=fontfile='{}':textfile='{}':expansion=none:"
                     "enable='between(t,{:.3f},{:.3f})':fontcolor=white:fontsize={}:"
                     "bordercolor=black:borderw={}:shadowcolor=black@0.6:shadowx=2:shadowy=2:"
                     "line_spacing=8:x=(w-text_w)/2:y=h-text_h-{}",
                     drawtext_font_path(font_path), text_file, start, end, SUBTITLE_FONT_SIZE,
                     SUBTITLE_BORDER_WIDTH, SUBTITLE_BOTTOM_MARGIN);
}

double bgm_fade_seconds(double length) {
  return std::min(2.0, std::max(0.5, length * 0.05));
}

std::vector<std::string> encode_arguments(const EncodePlan& plan) {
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
                                   plan.concat_list.string(),
                                   "-i",
                                   plan.audio.string()};
  if (plan.bgm) args.insert(args.end(), {"-stream_loop", "-1", "-i", plan.bgm->string()});
  args.insert(args.end(), {"-filter_script:v", plan.filter_script.string()});
  if (plan.bgm) {
    const double fade = bgm_fade_seconds(plan.length);
    const double fade_start = std::max(0.0, plan.length - fade);
    args.insert(
        args.end(),
        {"-filter_complex",
         fmt::format("[1:a]apad,volume={:.4f}[pod];[2:a]volume={:.4f},atrim=duration={:.3f},"
                     "asetpts=PTS-STARTPTS,afade=t=out:st={:.3f}:d={:.3f}[bgm];"
                     "[pod][bgm]amix=inputs=2:duration=longest:dropout_transition=0[aout]",
                     plan.podcast_volume, plan.bgm_volume, plan.length, fade_start, fade),
         "-map", "0:v", "-map", "[aout]"});
  } else {
    args.insert(args.end(), {"-af", fmt::format("apad,volume={:.4f}", plan.podcast_volume)});
  }
  args.insert(args.end(), {"-t",         fmt::format("{:.3f}", plan.length),
                           "-c:v",       "libx264",
                           "-preset",    "ultrafast",
                           "-tune",      "stillimage",
                           "-crf",       "23",
                           "-r",         "30",
                           "-c:a",       "aac",
                           "-b:a",       "192k",
                           "-pix_fmt",   "yuv420p",
                           "-shortest",  "-threads",
                           "0",          "-movflags",
                           "+faststart", plan.output.string()});
  return args;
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

int run_ffmpeg(const std::vector<std::string>& arguments, const fs::path& cwd) {
  std::vector<std::string> argv = {"ffmpeg"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  ProcessOptions options;
  options.cwd = cwd;
  options.stdout_mode = ProcessOptions::Stream::null;
  options.stderr_mode = ProcessOptions::Stream::pipe;
  Process ffmpeg = Process::start(argv, options);
  FfmpegStderrRelay relay(console::write_err);
  read_lines(ffmpeg.stderr_fd(), relay.lines());
  relay.finish();
  return ffmpeg.wait();
}

} // namespace tellvane::visuals
