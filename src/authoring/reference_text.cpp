#include "authoring/reference_text.h"

#include "support/regex.h"
#include "support/text.h"

#include <array>
#include <vector>

namespace tellvane::authoring {

namespace {

// Link texts that lead around a site rather than to content.
constexpr std::array<std::string_view, 26> NAVIGATION_TEXTS = {"主页",
                                                               "图片",
                                                               "地图",
                                                               "文库",
                                                               "新闻",
                                                               "更多",
                                                               "注册",
                                                               "登录",
                                                               "知道",
                                                               "网盘",
                                                               "网页",
                                                               "视频",
                                                               "贴吧",
                                                               "首页",
                                                               "Log In",
                                                               "Sign Up",
                                                               "Open menu",
                                                               "Go to Reddit",
                                                               "Open navigation",
                                                               "Go to Reddit Home",
                                                               "Skip to main content",
                                                               "Home",
                                                               "Menu",
                                                               "Login",
                                                               "Search",
                                                               "Register"};

// Compared without case and spaces: "Log in", "LOGIN" and "log  in" are one word here.
constexpr std::array<std::string_view, 7> NAVIGATION_WORDS = {
    "signup", "login", "register", "home", "menu", "search", "skiptomaincontent"};

const Regex& markdown_image() {
  static const Regex re(R"(!\[[^\]]*\]\([^)]*\))");
  return re;
}
const Regex& markdown_link() {
  static const Regex re(R"(\[([^\]]*)\]\(([^)]*)\))");
  return re;
}
const Regex& bare_url() {
  static const Regex re(R"(https?://\S+)", Regex::ignore_case);
  return re;
}

bool is_navigation_text(const std::string& text) {
  if (text.empty() || bare_url().full_match(text)) return true;
  for (auto nav : NAVIGATION_TEXTS)
    if (text == nav) return true;
  if (text::cp_length(text) > 24) return false;
  std::string squeezed;
  for (char c : text::ascii_lower(text))
    if (c != ' ' && c != '\t') squeezed += c;
  for (auto word : NAVIGATION_WORDS)
    if (squeezed == word) return true;
  return false;
}

bool starts_with_menu_words(std::string_view line) {
  static const Regex re(
      R"(^(?:skip to main content|open menu|open navigation|go to reddit(?: home)?|sign up|log in|login|register)\b)",
      Regex::ignore_case);
  return re.search(line).has_value();
}

std::size_t letters_and_digits(std::string_view line) {
  static const Regex re(R"([^\W_])");
  return re.find_all(line).size();
}

std::size_t count_occurrences(std::string_view haystack, std::string_view needle) {
  std::size_t count = 0;
  for (auto pos = haystack.find(needle); pos != std::string_view::npos;
       pos = haystack.find(needle, pos + needle.size()))
    ++count;
  return count;
}

// One line cleaned, or nothing when the whole line is dropped.
std::string clean_line(const std::string& original) {
  std::string line = markdown_image().replace(original, "");
  // Links and addresses in the line as it came, counted before they are removed.
  const std::size_t links = markdown_link().find_all(line).size();
  const std::size_t urls = bare_url().find_all(markdown_link().replace(line, "")).size();
  line = markdown_link().replace(line, [](const RegexMatch& m) {
    const std::string label = text::strip(m.group(1));
    return is_navigation_text(label) ? std::string() : label;
  });
  line = bare_url().replace(line, "");
  static const Regex empty_brackets(R"(\[\s*\])");
  static const Regex image_size(R"(\(\s*\d+\s*[xX×]\s*\d+\s*\))");
  static const Regex leading_hashes(R"(^\s*#+)");
  line = empty_brackets.replace(line, "");
  line = image_size.replace(line, "");
  line = leading_hashes.replace(line, "");
  line = text::strip_chars(collapse_spaces(line), U" -:|");

  if (line.empty() || starts_with_menu_words(line)) return {};
  if (letters_and_digits(line) < 8) return {};
  if (count_occurrences(text::ascii_lower(line), "http") >= 2) return {};
  if (links + urls >= 2 && text::cp_length(line) < 120) return {};
  return line;
}

} // namespace

std::string collapse_spaces(std::string_view text) {
  static const Regex re(R"(\s+)");
  return text::strip(re.replace(text, " "));
}

std::string clean_reference_text(std::string_view raw) {
  const std::string text = text::strip(text::replace_all(raw, "\r\n", "\n"));
  std::vector<std::string> kept;
  for (const auto& line : text::split(text, "\n")) {
    std::string cleaned = clean_line(text::strip(line));
    if (!cleaned.empty()) kept.push_back(std::move(cleaned));
  }
  static const Regex many_newlines(R"(\n{3,})");
  return text::strip(many_newlines.replace(text::join(kept, "\n"), "\n\n"));
}

std::string prepare_reference_content(std::string_view raw, std::string_view fallback) {
  std::string cleaned = clean_reference_text(raw);
  std::string cleaned_fallback = clean_reference_text(fallback);
  if (text::cp_length(cleaned) >= 40) return cleaned;
  if (text::cp_length(cleaned_fallback) >= 20) return cleaned_fallback;
  if (text::cp_length(cleaned) >= 20) return cleaned;
  return cleaned.empty() ? cleaned_fallback : cleaned;
}

std::string shorten_snippet(std::string_view text, std::size_t limit) {
  std::string collapsed = collapse_spaces(text);
  if (limit == 0 || text::cp_length(collapsed) <= limit) return collapsed;
  // The words before the last space that still leaves room for the ellipsis.
  const std::size_t room = text::cp_offset(collapsed, limit - 1);
  const auto space = collapsed.rfind(' ', room);
  if (space != std::string::npos && space > 0) return collapsed.substr(0, space) + "…";
  return text::cp_cut(collapsed, limit - 1) + "…";
}

} // namespace tellvane::authoring
