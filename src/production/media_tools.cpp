#include "production/media_tools.h"

#include "support/desktop.h"
#include "support/error.h"
#include "support/files.h"
#include "support/logging.h"
#include "support/process.h"
#include "support/text.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <unistd.h>

namespace tellvane::production::media {

namespace {

ProcessOptions quiet_options() {
  ProcessOptions options;
  options.no_console_window = true;
  return options;
}

// One run of a tool: its result when it succeeded, else why it gave none.
struct ToolRun {
  std::optional<RunResult> result;
  std::string error;      // for a warning line: could not start, exit status or time-out
  std::string error_text; // what it wrote on standard error, on one line
};

// Runs a tool and reports it as failed when it cannot start, exits non-zero or overruns its
// time. Standard error is captured apart so that warnings never mix into the output we parse.
ToolRun run_tool_reporting(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                           ProcessOptions options = quiet_options()) {
  ToolRun run;
  try {
    RunResult result = run_capture(argv, timeout, std::move(options));
    run.error_text =
        text::replace_all(text::replace_all(text::strip(result.err), "\r", ""), "\n", " ");
    if (result.timed_out)
      run.error = fmt::format("超过 {} 秒未完成",
                              std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
    else if (result.exit_code != 0)
      run.error = fmt::format("退出码 {}", result.exit_code);
    else
      run.result = std::move(result);
  } catch (const Error& e) {
    run.error = e.what(); // the program is not on PATH or cannot be started
  }
  return run;
}

std::optional<RunResult> run_tool(const std::vector<std::string>& argv,
                                  std::chrono::milliseconds timeout,
                                  ProcessOptions options = quiet_options()) {
  return run_tool_reporting(argv, timeout, std::move(options)).result;
}

// The fallbacks of the MP3 helpers are logged under the speech loggers that use them, since
// that is where a creator's log is searched when a voiced episode clicks or ends badly.
const std::shared_ptr<spdlog::logger>& join_log() {
  static const auto log = logging::get("SeedTTS");
  return log;
}
const std::shared_ptr<spdlog::logger>& rewrap_log() {
  static const auto log = logging::get("TTSPreview");
  return log;
}

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

} // namespace

std::optional<long long> decoded_duration_us(const fs::path& audio) {
  auto result = run_tool({"ffmpeg", "-v", "error", "-nostats", "-i", audio.string(), "-f", "null",
                          "-progress", "pipe:1", "-"},
                         MEASURE_TIMEOUT);
  if (!result) return std::nullopt;
  std::optional<long long> last;
  constexpr std::string_view key = "out_time_us=";
  for (const auto& line : text::split_lines(result->out)) {
    const std::string trimmed = text::strip(line);
    if (trimmed.rfind(key, 0) != 0) continue;
    const std::string value = trimmed.substr(key.size());
    // Early progress blocks may say "N/A" before the first frame is decoded.
    if (!all_digits(value)) continue;
    try {
      last = std::stoll(value);
    } catch (const std::out_of_range&) {
    }
  }
  return last;
}

std::optional<double> container_duration_seconds(const fs::path& audio) {
  auto result = run_tool({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                          "default=noprint_wrappers=1:nokey=1", audio.string()},
                         PROBE_TIMEOUT);
  if (!result) return std::nullopt;
  const std::string value = text::strip(result->out);
  if (value.empty()) return std::nullopt;
  char* end = nullptr;
  const double seconds = std::strtod(value.c_str(), &end);
  if (end != value.c_str() + value.size() || !std::isfinite(seconds) || seconds < 0)
    return std::nullopt; // "N/A" for a stream without a known length
  return seconds;
}

std::optional<double> audio_duration_seconds(const fs::path& audio) {
  if (auto us = decoded_duration_us(audio)) return static_cast<double>(*us) / 1e6;
  return container_duration_seconds(audio);
}

std::optional<long long> audio_duration_ms(const fs::path& audio) {
  if (auto us = decoded_duration_us(audio))
    return static_cast<long long>(std::llround(static_cast<double>(*us) / 1000.0));
  if (auto seconds = container_duration_seconds(audio))
    return static_cast<long long>(std::llround(*seconds * 1000.0));
  return std::nullopt;
}

bool ffmpeg_supports_drawtext() {
  auto result = run_tool({"ffmpeg", "-hide_banner", "-filters"}, PROBE_TIMEOUT);
  if (!result) return true;
  return result->out.find("drawtext") != std::string::npos;
}

std::string rewrap_mp3(const std::string& mp3) {
  if (mp3.empty()) return mp3;
  if (!find_program("ffmpeg")) {
    rewrap_log()->warn("未找到 ffmpeg，跳过 mp3 尾部清理");
    return mp3;
  }
  try {
    const auto input = files::TempPath::file(".mp3");
    files::write_atomic(input.path(), mp3);
    ProcessOptions options = quiet_options();
    options.stdin_file = input.path();
    auto run = run_tool_reporting({"ffmpeg", "-y", "-hide_banner", "-loglevel", "error", "-f",
                                   "mp3", "-i", "pipe:0", "-c:a", "copy", "-f", "mp3", "pipe:1"},
                                  MP3_REWRAP_TIMEOUT, std::move(options));
    if (!run.result) {
      rewrap_log()->warn("ffmpeg 清理 mp3 尾部失败：{}，沿用原始字节", run.error);
      return mp3;
    }
    if (run.result->out.empty()) return mp3;
    return std::move(run.result->out);
  } catch (const Error& e) {
    // No room for the temporary copy: the stream as it came still plays.
    rewrap_log()->warn("ffmpeg 清理 mp3 尾部失败：{}，沿用原始字节", e.what());
    return mp3;
  }
}

std::string concat_list_line(const fs::path& path) {
  // The demuxer reads single-quoted names; a quote inside is closed, escaped and reopened.
  return "file '" + text::replace_all(fs::absolute(path).generic_string(), "'", "'\\''") + "'";
}

void join_mp3(const std::vector<fs::path>& parts, const fs::path& output) {
  if (!output.parent_path().empty()) fs::create_directories(output.parent_path());
  bool joined = false;
  if (!parts.empty() && !find_program("ffmpeg")) {
    join_log()->warn("未找到 ffmpeg，无法拼接多段语音，退化为字节直拼");
  } else if (!parts.empty()) {
    const auto list = files::TempPath::file(".txt");
    std::string lines;
    for (const auto& part : parts)
      lines += concat_list_line(part) + "\n";
    files::write_atomic(list.path(), lines);
    // ffmpeg picks the muxer from the name, so the staging file keeps the ".mp3" ending.
    const fs::path staging = output.parent_path() / ("." + output.stem().string() + ".joining.mp3");
    auto run = run_tool_reporting({"ffmpeg", "-y", "-hide_banner", "-loglevel", "error", "-f",
                                   "concat", "-safe", "0", "-i", list.path().string(), "-c:a",
                                   "libmp3lame", "-ar", "24000", "-b:a", "128k", staging.string()},
                                  MP3_JOIN_TIMEOUT);
    std::error_code ec;
    if (!run.result) {
      join_log()->warn("ffmpeg 拼接失败：{} {}，退化为字节直拼", run.error, run.error_text);
    } else if (!fs::exists(staging, ec) || fs::file_size(staging, ec) == 0) {
      join_log()->warn("ffmpeg 拼接失败：{} {}，退化为字节直拼", "没有写出音频", run.error_text);
    } else {
      fs::rename(staging, output, ec);
      joined = !ec;
      if (ec)
        join_log()->warn("ffmpeg 拼接失败：{} {}，退化为字节直拼", ec.message(), run.error_text);
    }
    fs::remove(staging, ec);
  }
  if (joined) return;
  std::string bytes;
  for (const auto& part : parts) {
    auto data = files::read_text(part);
    if (!data) throw Error(ErrorKind::internal, "无法读取音频片段: " + part.string());
    bytes += *data;
  }
  files::write_atomic(output, bytes);
}

} // namespace tellvane::production::media
