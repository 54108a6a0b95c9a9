#include "production/media_tools.h"

#include "support/desktop.h"
#include "support/error.h"
#include "support/files.h"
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
  options.creation_flags = desktop::CREATE_NO_WINDOW;
  return options;
}

// Runs a tool and reports it as failed (nothing) when it cannot start, exits non-zero or
// overruns its time. Standard error is captured apart so that warnings never mix into the
// output we parse.
std::optional<RunResult> run_tool(const std::vector<std::string>& argv,
                                  std::chrono::milliseconds timeout,
                                  ProcessOptions options = quiet_options()) {
  try {
    RunResult result = run_capture(argv, timeout, std::move(options));
    if (result.timed_out || result.exit_code != 0) return std::nullopt;
    return result;
  } catch (const Error&) {
    return std::nullopt; // the program is not on PATH
  }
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
  try {
    const auto input = files::TempPath::file(".mp3");
    files::write_atomic(input.path(), mp3);
    ProcessOptions options = quiet_options();
    options.stdin_file = input.path();
    auto result = run_tool({"ffmpeg", "-y", "-hide_banner", "-loglevel", "error", "-f", "mp3", "-i",
                            "pipe:0", "-c:a", "copy", "-f", "mp3", "pipe:1"},
                           MP3_REWRAP_TIMEOUT, std::move(options));
    if (!result || result->out.empty()) return mp3;
    return std::move(result->out);
  } catch (const Error&) {
    return mp3; // no room for the temporary copy: the stream as it came still plays
  }
}

std::string concat_list_line(const fs::path& path) {
  // The demuxer reads single-quoted names; a quote inside is closed, escaped and reopened.
  return "file '" + text::replace_all(fs::absolute(path).generic_string(), "'", "'\\''") + "'";
}

void join_mp3(const std::vector<fs::path>& parts, const fs::path& output) {
  if (!output.parent_path().empty()) fs::create_directories(output.parent_path());
  bool joined = false;
  if (!parts.empty()) {
    const auto list = files::TempPath::file(".txt");
    std::string lines;
    for (const auto& part : parts)
      lines += concat_list_line(part) + "\n";
    files::write_atomic(list.path(), lines);
    // ffmpeg picks the muxer from the name, so the staging file keeps the ".mp3" ending.
    const fs::path staging = output.parent_path() / ("." + output.stem().string() + ".joining.mp3");
    auto result = run_tool({"ffmpeg", "-y", "-hide_banner", "-loglevel", "error", "-f", "concat",
                            "-safe", "0", "-i", list.path().string(), "-c:a", "libmp3lame", "-ar",
                            "24000", "-b:a", "128k", staging.string()},
                           MP3_JOIN_TIMEOUT);
    std::error_code ec;
    if (result && fs::exists(staging, ec) && fs::file_size(staging, ec) > 0) {
      fs::rename(staging, output, ec);
      joined = !ec;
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
