#pragma once

// The tags of an HTML page as a browser's tokeniser sees them (double-quoted or bare attribute
// values), so a test can say which elements and attributes a page holds. Written by hand: the
// standard library's regex recurses once per character and overflows on an embedded picture.

#include <map>
#include <string>
#include <vector>

namespace tellvane::testing {

struct HtmlTag {
  std::string name; // "p", "/p", "!DOCTYPE"
  std::map<std::string, std::string> attributes;
};

inline std::vector<HtmlTag> html_tags(const std::string& html) {
  std::vector<HtmlTag> tags;
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  std::size_t i = 0;
  while ((i = html.find('<', i)) != std::string::npos) {
    ++i;
    HtmlTag tag;
    while (i < html.size() && !is_space(html[i]) && html[i] != '>')
      tag.name += html[i++];
    while (i < html.size() && html[i] != '>') {
      if (is_space(html[i]) || html[i] == '/') {
        ++i;
        continue;
      }
      std::string name;
      while (i < html.size() && !is_space(html[i]) && html[i] != '=' && html[i] != '>')
        name += html[i++];
      std::string value;
      if (i < html.size() && html[i] == '=') {
        ++i;
        if (i < html.size() && html[i] == '"') {
          const std::size_t close = html.find('"', i + 1);
          value = html.substr(i + 1, close - i - 1);
          i = close == std::string::npos ? html.size() : close + 1;
        } else {
          while (i < html.size() && !is_space(html[i]) && html[i] != '>')
            value += html[i++];
        }
      }
      tag.attributes[name] = value;
    }
    tags.push_back(std::move(tag));
  }
  return tags;
}

} // namespace tellvane::testing
