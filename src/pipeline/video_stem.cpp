#include "pipeline/video_stem.h"

#include "support/text.h"

#include <algorithm>

namespace tellvane::pipeline {

namespace {

constexpr std::size_t kPathLimit = 250;
constexpr std::size_t kMaxStem = 120;
constexpr std::size_t kMinStem = 8;

std::string replace_forbidden(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
    case '/':
    case '\\':
      out += '-';
      break;
    case ':':
      out += "：";
      break;
    case '*':
      out += "＊";
      break;
    case '?':
      out += "？";
      break;
    case '"':
      out += "“";
      break;
    case '<':
      out += "〈";
      break;
    case '>':
      out += "〉";
      break;
    case '|':
      out += "｜";
      break;
    default:
      out += c;
    }
  }
  return out;
}

// Windows drops trailing dots and blanks from file names, so a name ending in them would not
// be the name we asked for.
std::string trim_end(std::string_view s) {
  std::string out = text::strip(s);
  while (!out.empty() && out.back() == '.') {
    out.pop_back();
    out = text::rstrip(out);
  }
  return out;
}

} // namespace

std::string clean_video_file_text(std::string_view text) {
  return trim_end(replace_forbidden(text));
}

std::size_t video_stem_budget(const std::filesystem::path& release_dir) {
  const std::size_t folder = text::cp_length(release_dir.string());
  const std::size_t reserved = folder + 1 + 4;
  const std::size_t left = reserved >= kPathLimit ? 0 : kPathLimit - reserved;
  return std::max(kMinStem, std::min(kMaxStem, left));
}

std::string video_stem(std::string_view release_title, std::string_view topic_name,
                       std::string_view release_tags, const std::filesystem::path& release_dir) {
  const std::string title = text::strip(release_title);
  const std::string topic = text::strip(topic_name);
  const std::string tags = text::strip(release_tags);
  const std::size_t budget = video_stem_budget(release_dir);
  const std::string clean_topic = clean_video_file_text(topic);

  const std::string full = clean_video_file_text(title + " #" + topic + " " + tags);
  if (text::cp_length(full) <= budget) {
    if (!full.empty()) return full;
    return clean_topic.empty() ? "video" : clean_topic;
  }

  // Keep the whole "#topic tags" tail, which is what the platforms index, and shorten the title.
  const std::string tail = clean_video_file_text("#" + topic + " " + tags);
  const std::size_t tail_length = text::cp_length(tail);
  if (budget >= tail_length + 1 + 6) {
    const std::size_t head_budget = budget - tail_length - 1;
    const std::string head = trim_end(text::cp_cut(clean_video_file_text(title), head_budget));
    const std::string joined = text::strip(head + " " + tail);
    if (!joined.empty() && text::cp_length(joined) <= budget) return joined;
  }

  std::string short_form =
      text::strip(text::cp_cut(clean_video_file_text(title + " #" + topic), budget));
  while (!short_form.empty() && short_form.back() == '#')
    short_form.pop_back();
  short_form = trim_end(short_form);
  if (!short_form.empty()) return short_form;

  const std::string topic_only = trim_end(text::cp_cut(clean_topic, budget));
  return topic_only.empty() ? "video" : topic_only;
}

} // namespace tellvane::pipeline
