#include "storage/dotenv.h"

#include "support/environment.h"
#include "support/files.h"
#include "support/text.h"

namespace tellvane::dotenv {

namespace {

std::string unquote_double(std::string_view body) {
  std::string out;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\\' && i + 1 < body.size()) {
      char next = body[++i];
      switch (next) {
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      default:
        out += '\\';
        out += next;
      }
    } else {
      out += body[i];
    }
  }
  return out;
}

std::string parse_value(std::string_view raw) {
  std::string value = text::strip(raw);
  if (value.size() >= 2 && value.front() == '\'') {
    auto close = value.find('\'', 1);
    if (close != std::string::npos) return value.substr(1, close - 1);
  }
  if (value.size() >= 2 && value.front() == '"') {
    for (std::size_t i = 1; i < value.size(); ++i) {
      if (value[i] == '\\') {
        ++i;
        continue;
      }
      if (value[i] == '"') return unquote_double(std::string_view(value).substr(1, i - 1));
    }
  }
  // An unquoted value ends at a "#" that follows a blank.
  for (std::size_t i = 1; i < value.size(); ++i)
    if (value[i] == '#' && (value[i - 1] == ' ' || value[i - 1] == '\t'))
      return text::strip(std::string_view(value).substr(0, i));
  if (value.size() == 1 && value[0] == '#') return {};
  return value;
}

} // namespace

std::vector<std::pair<std::string, std::string>> parse(std::string_view content) {
  if (content.substr(0, 3) == "\xEF\xBB\xBF") content.remove_prefix(3);
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& raw_line : text::split_lines(content)) {
    std::string line = text::strip(raw_line);
    if (line.empty() || line[0] == '#') continue;
    if (line.rfind("export ", 0) == 0) line = text::strip(std::string_view(line).substr(7));
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = text::strip(std::string_view(line).substr(0, eq));
    if (key.empty()) continue;
    entries.emplace_back(std::move(key), parse_value(std::string_view(line).substr(eq + 1)));
  }
  return entries;
}

void load_into_environment(const std::filesystem::path& file) {
  auto content = files::read_text(file);
  if (!content) return;
  for (const auto& [key, value] : parse(*content))
    environment::set(key, value);
}

} // namespace tellvane::dotenv
