// libFuzzer target for the HTML of search results and read pages: whatever a page holds, what
// the program keeps of it must be valid UTF-8 (it goes into JSON and into the model's prompt),
// within the sizes promised, and never an address of another scheme.

#include "authoring/duckduckgo_search.h"
#include "authoring/html_document.h"
#include "authoring/linked_pages.h"
#include "authoring/reference_text.h"
#include "fuzz_support.h"
#include "support/json.h"
#include "support/text.h"

namespace {

namespace authoring = tellvane::authoring;
namespace text = tellvane::text;
using tellvane::fuzz::check;

void check_utf8(const std::string& s) {
  check(text::is_valid_utf8(s));
}

// The page's readable text: one space between words, none at the ends.
void check_collapsed(const std::string& s) {
  check_utf8(s);
  check(text::strip(s) == s);
  check(s.find("  ") == std::string::npos);
  check(s.find_first_of("\t\n\r") == std::string::npos);
}

bool is_lower(const std::string& s) {
  return text::ascii_lower(s) == s;
}

void check_document(std::string_view html) {
  const authoring::HtmlDocument page(html);
  const std::size_t count = page.element_count();
  check_collapsed(page.text());
  for (std::size_t i = 0; i < count && i < 64; ++i) {
    check(is_lower(page.tag(i)));
    check_utf8(page.attribute(i, "href"));
    check_utf8(page.attribute(i, "class"));
    check_collapsed(page.text(i));
    (void)page.has_class(i, "result");
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto html = tellvane::fuzz::as_text(data, size);
  check_document(html);
  check_collapsed(authoring::html_to_text(html));

  const auto hits = authoring::parse_duckduckgo_results(html);
  check(hits.size() <= authoring::DUCKDUCKGO_MAX_HITS);
  for (const auto& hit : hits) {
    check_utf8(hit.title);
    check_utf8(hit.snippet);
    check_utf8(hit.url);
    (void)tellvane::Json{{"title", hit.title}, {"url", hit.url}, {"snippet", hit.snippet}}.dump();
  }
  // Decoding a redirect link must not turn a well-formed address into broken text.
  if (text::is_valid_utf8(html)) check_utf8(authoring::unwrap_duckduckgo_link(html));

  // The text a page leaves behind, as references and snippets use it.
  const std::string page_text = authoring::html_to_text(html);
  check_utf8(authoring::clean_reference_text(page_text));
  const std::string snippet = authoring::shorten_snippet(page_text);
  check_utf8(snippet);
  check(text::cp_length(snippet) <= authoring::SNIPPET_MAX_CHARS);
  check_utf8(authoring::prepare_reference_content(page_text, snippet));
  for (const auto& url : authoring::find_urls(page_text)) {
    const std::string lower = text::ascii_lower(url);
    check(lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0);
    check_utf8(url);
  }
  return 0;
}
