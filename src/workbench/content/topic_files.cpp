#include "workbench/content/topic_files.h"

#include "support/native_file.h"
#include "support/text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <ctime>
#include <limits>
#include <vector>

namespace tellvane::workbench {

namespace fs = std::filesystem;

namespace {

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

bool is_output(const fs::path& relative) {
  const auto first = relative.begin();
  if (first == relative.end()) return false;
  const std::string top = first->string();
  if (top == "audio" || top == "发布") return std::next(first) != relative.end();
  // Scene images and the opening image are made by the pipeline; anything else the user
  // dropped into images/ is material.
  if (top == "images" && std::next(first) != relative.end())
    return relative.filename().string().rfind("s_", 0) == 0;
  return false;
}

bool has_hidden_component(const fs::path& relative) {
  for (const auto& part : relative)
    if (part.string().rfind('.', 0) == 0) return true;
  return false;
}

// Digits only; a number too large for the type saturates (it is beyond any file anyway).
std::optional<std::uint64_t> parse_digits(std::string_view text) {
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<std::uint64_t>::max();
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

} // namespace

std::string percent_encode(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    if (is_unreserved(c)) {
      out += static_cast<char>(c);
      continue;
    }
    out += '%';
    out += HEX[c >> 4];
    out += HEX[c & 0x0F];
  }
  return out;
}

std::string media_url(std::string_view channel_key, std::string_view topic_name,
                      std::string_view relative_path, std::int64_t modified) {
  std::string url = "/media/" + percent_encode(channel_key) + "/" + percent_encode(topic_name);
  for (const auto& segment : text::split(relative_path, "/"))
    url += "/" + percent_encode(segment);
  return url + "?v=" + std::to_string(modified);
}

std::int64_t modified_ms(const fs::path& file) {
  return files::modified_time_ns(file) / 1'000'000;
}

bool lies_within(const fs::path& root, const fs::path& path) {
  std::error_code ec;
  const fs::path base = fs::canonical(root, ec);
  if (ec) return false;
  const fs::path target = fs::weakly_canonical(path, ec);
  if (ec) return false;
  auto [base_end, target_rest] =
      std::mismatch(base.begin(), base.end(), target.begin(), target.end());
  return base_end == base.end();
}

Json list_topic_files(const fs::path& topic_root, std::string_view channel_key,
                      std::string_view topic_name) {
  Json listing{{"topics", Json::array()}, {"outputs", Json::array()}};
  std::error_code ec;
  if (!fs::is_directory(topic_root, ec)) return listing;
  std::vector<fs::path> files;
  // Linked folders are not entered: a link to a parent would never end, and a link out of the
  // topic folder shows nothing the media route would serve.
  fs::recursive_directory_iterator it(topic_root, fs::directory_options::skip_permission_denied,
                                      ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path relative = it->path().lexically_relative(topic_root);
    if (has_hidden_component(relative)) {
      if (it->is_directory(ec)) it.disable_recursion_pending();
      continue;
    }
    if (relative.filename() == "Thumbs.db" || !it->is_regular_file(ec)) continue;
    if (it->is_symlink(ec) && !lies_within(topic_root, it->path())) continue;
    files.push_back(relative);
  }
  std::sort(files.begin(), files.end());
  for (const auto& relative : files) {
    const fs::path file = topic_root / relative;
    const auto size = fs::file_size(file, ec);
    if (ec) continue; // gone while listing
    const std::string rel = relative.generic_string();
    const std::int64_t modified = modified_ms(file);
    listing[is_output(relative) ? "outputs" : "topics"].push_back(
        Json{{"kind", is_output(relative) ? "outputs" : "topics"},
             {"name", relative.filename().string()},
             {"relative_path", rel},
             {"size", size},
             {"modified_at", modified},
             {"url", media_url(channel_key, topic_name, rel, modified)}});
  }
  return listing;
}

RangeRequest resolve_range(std::string_view header, std::uint64_t size) {
  const std::string spec = text::strip(header);
  if (spec.size() < 6 || text::ascii_lower(spec.substr(0, 6)) != "bytes=") return {};
  const std::string_view set = std::string_view(spec).substr(6);
  if (set.find(',') != std::string_view::npos) return {};
  const auto dash = set.find('-');
  if (dash == std::string_view::npos) return {};
  const std::string first_text = text::strip(set.substr(0, dash));
  const std::string last_text = text::strip(set.substr(dash + 1));
  constexpr RangeRequest unsatisfiable{RangeRequest::Kind::unsatisfiable};

  if (first_text.empty()) { // the last n bytes
    const auto suffix = parse_digits(last_text);
    if (!suffix) return {};
    if (*suffix == 0 || size == 0) return unsatisfiable;
    const std::uint64_t first = *suffix >= size ? 0 : size - *suffix;
    return {RangeRequest::Kind::partial, first, size - first};
  }
  const auto first = parse_digits(first_text);
  if (!first) return {};
  std::uint64_t last = std::numeric_limits<std::uint64_t>::max();
  if (!last_text.empty()) {
    const auto parsed = parse_digits(last_text);
    if (!parsed || *parsed < *first) return {};
    last = *parsed;
  }
  if (*first >= size) return unsatisfiable;
  last = std::min(last, size - 1);
  return {RangeRequest::Kind::partial, *first, last - *first + 1};
}

std::string http_date(std::int64_t epoch_seconds) {
  static constexpr std::array<const char*, 7> DAYS = {"Sun", "Mon", "Tue", "Wed",
                                                      "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> MONTHS = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  using namespace std::chrono;
  const sys_seconds at{seconds(epoch_seconds)};
  const sys_days day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss time{at - day};
  char out[40];
  std::snprintf(out, sizeof out, "%s, %02u %s %04d %02ld:%02ld:%02ld GMT",
                DAYS[weekday(day).c_encoding()], static_cast<unsigned>(date.day()),
                MONTHS[static_cast<unsigned>(date.month()) - 1], static_cast<int>(date.year()),
                static_cast<long>(time.hours().count()), static_cast<long>(time.minutes().count()),
                static_cast<long>(time.seconds().count()));
  return out;
}

} // namespace tellvane::workbench
