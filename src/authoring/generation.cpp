#include "authoring/generation.h"

#include "storage/templates.h"
#include "support/files.h"
#include "support/regex.h"
#include "support/text.h"

namespace tellvane::authoring {

void check_cancel(const CancelTest& should_cancel) {
  if (should_cancel && should_cancel()) throw GenerationCancelled();
}

std::string read_channel_prompt(const std::optional<std::string>& template_key,
                                const std::optional<std::filesystem::path>& prompt_path) {
  const std::filesystem::path path =
      prompt_path ? *prompt_path : templates::get_template(template_key.value_or("")).prompt_path;
  auto text = files::read_text(path);
  if (!text) throw Error(ErrorKind::not_found, "未找到主提示词文件: " + path.string());
  return text::sanitize_utf8(*text);
}

namespace {

// The inside of a reply that is one fenced block as a whole, when its fence names no language
// or Markdown.
std::optional<std::string> unwrap_markdown_fence(const std::string& text) {
  static const Regex fence(R"(^```([A-Za-z0-9_+-]*)[ \t]*\n([\s\S]*?)\n?```$)");
  auto m = fence.full_match(text);
  if (!m) return std::nullopt;
  const std::string language = text::ascii_lower(m->groups[1].value_or(""));
  if (!language.empty() && language != "markdown" && language != "md") return std::nullopt;
  return text::strip(m->groups[2].value_or(""));
}

bool is_heading_line(std::string_view line) {
  static const Regex heading(R"(^ *#{1,6} +\S)");
  return heading.search(line).has_value();
}

} // namespace

std::string clean_model_output(std::string_view reply) {
  std::string text = text::strip(reply);
  if (auto inside = unwrap_markdown_fence(text)) text = std::move(*inside);
  const auto lines = text::split_lines(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!is_heading_line(lines[i])) continue;
    std::vector<std::string> rest(lines.begin() + static_cast<std::ptrdiff_t>(i), lines.end());
    return text::strip(text::join(rest, "\n"));
  }
  return text;
}

} // namespace tellvane::authoring
