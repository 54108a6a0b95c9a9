#pragma once

// HTML as the search code reads it: a parsed page whose elements are visited in document
// order, and the text of a piece of markup. The parser is forgiving, as pages in the wild
// need; the text is kept valid UTF-8 whatever the page's bytes were.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace tellvane::authoring {

class HtmlDocument {
public:
  explicit HtmlDocument(std::string_view html);
  ~HtmlDocument();
  HtmlDocument(const HtmlDocument&) = delete;
  HtmlDocument& operator=(const HtmlDocument&) = delete;

  // Every element of the page in document order (the order its start tags appear in).
  std::size_t element_count() const;
  // The lower-case tag name of element `index`.
  std::string tag(std::size_t index) const;
  // The attribute's value (entities decoded), or empty when the element has none.
  std::string attribute(std::size_t index, std::string_view name) const;
  // Whether the element's class list holds `name` as one of its space-separated words.
  bool has_class(std::size_t index, std::string_view name) const;
  // The text of the element's contents, as html_to_text gives it.
  std::string text(std::size_t index) const;
  // The text of the whole page.
  std::string text() const;

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The readable text of markup: script and style elements go with their content, every other
// tag counts as a space, entities are decoded, white space runs become one space, trimmed.
std::string html_to_text(std::string_view html);

} // namespace tellvane::authoring
