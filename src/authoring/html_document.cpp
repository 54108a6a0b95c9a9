#include "authoring/html_document.h"

#include "support/regex.h"
#include "support/text.h"

#include <gumbo.h>
#include <vector>

namespace tellvane::authoring {

namespace {

bool skipped_for_text(const GumboNode* node) {
  return node->type == GUMBO_NODE_ELEMENT &&
         (node->v.element.tag == GUMBO_TAG_SCRIPT || node->v.element.tag == GUMBO_TAG_STYLE);
}

// Each tag boundary is a space, so that "<td>a</td><td>b</td>" reads "a b"; runs of spaces are
// collapsed afterwards.
void append_text(const GumboNode* node, std::string& out) {
  switch (node->type) {
  case GUMBO_NODE_TEXT:
  case GUMBO_NODE_CDATA:
  case GUMBO_NODE_WHITESPACE:
    out += node->v.text.text;
    return;
  case GUMBO_NODE_ELEMENT:
  case GUMBO_NODE_TEMPLATE:
  case GUMBO_NODE_DOCUMENT: {
    if (skipped_for_text(node)) {
      out += ' ';
      return;
    }
    const GumboVector& children =
        node->type == GUMBO_NODE_DOCUMENT ? node->v.document.children : node->v.element.children;
    out += ' ';
    for (unsigned i = 0; i < children.length; ++i)
      append_text(static_cast<const GumboNode*>(children.data[i]), out);
    out += ' ';
    return;
  }
  case GUMBO_NODE_COMMENT:
    return;
  }
}

void collect_elements(const GumboNode* node, std::vector<const GumboNode*>& out) {
  if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) return;
  out.push_back(node);
  const GumboVector& children = node->v.element.children;
  for (unsigned i = 0; i < children.length; ++i)
    collect_elements(static_cast<const GumboNode*>(children.data[i]), out);
}

std::string collapse(const std::string& text) {
  static const Regex spaces(R"(\s+)");
  return text::strip(spaces.replace(text, " "));
}

std::string contents_text(const GumboNode* node) {
  std::string raw;
  const GumboVector& children = node->v.element.children;
  for (unsigned i = 0; i < children.length; ++i)
    append_text(static_cast<const GumboNode*>(children.data[i]), raw);
  return collapse(raw);
}

} // namespace

struct HtmlDocument::Impl {
  std::string source;
  GumboOutput* output = nullptr;
  std::vector<const GumboNode*> elements;

  ~Impl() {
    if (output) gumbo_destroy_output(&kGumboDefaultOptions, output);
  }
};

HtmlDocument::HtmlDocument(std::string_view html) : impl_(std::make_unique<Impl>()) {
  // The parser takes UTF-8 only; a page in another encoding still parses, with its
  // undecodable bytes shown as replacement characters.
  impl_->source = text::sanitize_utf8(html);
  impl_->output =
      gumbo_parse_with_options(&kGumboDefaultOptions, impl_->source.data(), impl_->source.size());
  collect_elements(impl_->output->root, impl_->elements);
}

HtmlDocument::~HtmlDocument() = default;

std::size_t HtmlDocument::element_count() const {
  return impl_->elements.size();
}

std::string HtmlDocument::tag(std::size_t index) const {
  const GumboElement& element = impl_->elements.at(index)->v.element;
  if (element.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(element.tag);
  GumboStringPiece original = element.original_tag;
  gumbo_tag_from_original_text(&original);
  return text::ascii_lower(std::string_view(original.data, original.length));
}

std::string HtmlDocument::attribute(std::size_t index, std::string_view name) const {
  const GumboElement& element = impl_->elements.at(index)->v.element;
  // Attribute names are lower-cased by the parser.
  const GumboAttribute* found =
      gumbo_get_attribute(&element.attributes, text::ascii_lower(name).c_str());
  return found ? std::string(found->value) : std::string();
}

bool HtmlDocument::has_class(std::size_t index, std::string_view name) const {
  static const Regex spaces(R"(\s+)");
  for (const auto& word : text::split(spaces.replace(attribute(index, "class"), " "), " "))
    if (word == name) return true;
  return false;
}

std::string HtmlDocument::text(std::size_t index) const {
  return contents_text(impl_->elements.at(index));
}

std::string HtmlDocument::text() const {
  std::string raw;
  append_text(impl_->output->document, raw);
  return collapse(raw);
}

std::string html_to_text(std::string_view html) {
  return HtmlDocument(html).text();
}

} // namespace tellvane::authoring
