#include "storage/subtitle_file.h"

#include "support/error.h"
#include "support/files.h"
#include "support/text.h"

#include <fmt/format.h>
#include <optional>

namespace tellvane::storage {

namespace {

bool digits_at(std::string_view s, std::size_t from, std::size_t count) {
  if (s.size() < from + count) return false;
  for (std::size_t i = from; i < from + count; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

long long number_at(std::string_view s, std::size_t from, std::size_t count) {
  long long v = 0;
  for (std::size_t i = from; i < from + count; ++i)
    v = v * 10 + (s[i] - '0');
  return v;
}

// "HH:MM:SS,mmm" or "HH:MM:SS.mmm" at the start of the trimmed text; anything after it (cue
// settings) is ignored.
std::optional<long long> read_time(std::string_view side) {
  const std::string t = text::strip(side);
  if (!digits_at(t, 0, 2) || t[2] != ':' || !digits_at(t, 3, 2) || t[5] != ':' ||
      !digits_at(t, 6, 2) || (t[8] != ',' && t[8] != '.') || !digits_at(t, 9, 3))
    return std::nullopt;
  return ((number_at(t, 0, 2) * 60 + number_at(t, 3, 2)) * 60 + number_at(t, 6, 2)) * 1000 +
         number_at(t, 9, 3);
}

} // namespace

std::string format_srt_time(long long ms) {
  if (ms < 0) ms = 0;
  return fmt::format("{:02}:{:02}:{:02},{:03}", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60,
                     ms % 1000);
}

std::string format_srt(const std::vector<SubtitleCue>& cues) {
  std::string out;
  for (std::size_t i = 0; i < cues.size(); ++i)
    out += fmt::format("{}\n{} --> {}\n{}\n\n", i + 1, format_srt_time(cues[i].start_ms),
                       format_srt_time(cues[i].end_ms), cues[i].text);
  if (!out.empty()) out.pop_back();
  return out;
}

std::vector<SubtitleCue> parse_srt(std::string_view srt, BadTimePolicy policy) {
  std::vector<SubtitleCue> out;
  std::string normalized = text::replace_all(srt, "\r\n", "\n");
  normalized = text::strip(text::replace_all(normalized, "\r", "\n"));
  for (const auto& block : text::split(normalized, "\n\n")) {
    std::vector<std::string> lines;
    for (const auto& line : text::split_lines(block))
      if (!text::is_blank(line)) lines.push_back(line);
    if (lines.size() < 3) continue;
    const auto arrow = lines[1].find("-->");
    if (arrow == std::string::npos) continue;
    std::string body =
        text::strip(text::join(std::vector<std::string>(lines.begin() + 2, lines.end()), "\n"));
    if (body.empty()) continue;
    const auto start = read_time(std::string_view(lines[1]).substr(0, arrow));
    const auto end = read_time(std::string_view(lines[1]).substr(arrow + 3));
    if (!start || !end) {
      if (policy == BadTimePolicy::raise)
        throw Error(ErrorKind::invalid, "字幕文件时间格式错误: " + text::strip(lines[1]));
      continue;
    }
    out.push_back({*start, *end, std::move(body)});
  }
  return out;
}

std::vector<SubtitleCue> load_subtitle_cues(const std::filesystem::path& path) {
  const auto content = files::read_text(path);
  if (!content) return {};
  return parse_srt(*content);
}

std::optional<std::string> subtitle_problem(const std::vector<SubtitleCue>& cues,
                                            std::optional<long long> audio_ms) {
  for (std::size_t i = 0; i < cues.size(); ++i) {
    const auto& cue = cues[i];
    const std::size_t n = i + 1;
    if (text::is_blank(cue.text)) return fmt::format("第 {} 条字幕没有文字", n);
    if (cue.start_ms < 0) return fmt::format("第 {} 条字幕的开始时间不能为负", n);
    if (cue.end_ms <= cue.start_ms) return fmt::format("第 {} 条字幕的结束时间不晚于开始时间", n);
    if (i > 0 && cue.start_ms < cues[i - 1].end_ms)
      return fmt::format("第 {} 条字幕与上一条重叠（{} 早于 {}）", n, format_srt_time(cue.start_ms),
                         format_srt_time(cues[i - 1].end_ms));
    if (audio_ms && cue.end_ms > *audio_ms)
      return fmt::format("第 {} 条字幕超出音频时长（结束于 {}，音频只有 {}）", n,
                         format_srt_time(cue.end_ms), format_srt_time(*audio_ms));
  }
  return std::nullopt;
}

} // namespace tellvane::storage
