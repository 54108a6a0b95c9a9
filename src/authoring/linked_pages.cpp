#include "authoring/linked_pages.h"

#include "authoring/html_document.h"
#include "authoring/reference_text.h"
#include "authoring/web_page.h"
#include "support/error.h"
#include "support/regex.h"
#include "support/text.h"

#include <algorithm>
#include <fmt/format.h>

namespace tellvane::authoring {

namespace {

constexpr double PAGE_TIMEOUT_SECONDS = 20.0;
constexpr std::size_t EXCERPT_PARAGRAPHS = 6;

struct PageText {
  std::string title;
  std::string content;
};

PageText page_text(const std::string& html) {
  const HtmlDocument page(html);
  PageText out;
  std::string description;
  std::vector<std::string> paragraphs;
  for (std::size_t i = 0; i < page.element_count(); ++i) {
    const std::string tag = page.tag(i);
    if (tag == "title" && out.title.empty()) {
      out.title = page.text(i);
    } else if (tag == "meta" && description.empty()) {
      for (const char* attribute : {"name", "property"}) {
        const std::string kind = text::ascii_lower(text::strip(page.attribute(i, attribute)));
        if (kind == "description" || kind == "og:description")
          description = text::strip(page.attribute(i, "content"));
      }
    } else if (tag == "p" && paragraphs.size() < EXCERPT_PARAGRAPHS) {
      paragraphs.push_back(page.text(i));
    }
  }
  out.content = prepare_reference_content(description);
  if (out.content.empty()) out.content = prepare_reference_content(text::join(paragraphs, "\n"));
  return out;
}

// Why a page could not be read, in the words the model and the user see.
std::string failure_text(const std::exception& e) {
  // Only the address guard refuses a page read with this kind.
  if (kind_of(e) == ErrorKind::forbidden)
    return fmt::format("{}forbidden: 该链接指向本机或内网（局域网）地址，不允许模型读取",
                       URL_FETCH_ERROR_PREFIX);
  return fmt::format("{}{}: {}", URL_FETCH_ERROR_PREFIX, kind_name(kind_of(e)), e.what());
}

SearchReference read_linked_page(const std::string& url, PageAccess access) {
  SearchReference reference;
  reference.source = "原始链接";
  reference.query = "brief URL";
  reference.url = url;
  try {
    PageText page = page_text(fetch_page(url, PAGE_TIMEOUT_SECONDS, access));
    reference.title = std::move(page.title);
    reference.content = std::move(page.content);
  } catch (const std::exception& e) {
    reference.content = failure_text(e);
  }
  if (reference.title.empty()) reference.title = url;
  if (!reference.content.empty()) reference.snippet = shorten_snippet(reference.content);
  reference.low_confidence = reference.content.empty();
  return reference;
}

} // namespace

std::vector<std::string> find_urls(std::string_view text, std::size_t max_results) {
  // An address ends at white space, at brackets and quotes, full-width ones included, which
  // Chinese text puts right after it: 「（见 https://x.cn/a）」.
  static const Regex address(R"(https?://[^\s\]\)<>"'（）【】「」『』《》“”‘’]+)");
  std::vector<std::string> urls;
  for (const auto& match : address.find_all(text)) {
    const std::string url = text::strip_chars(match.group(0), U"，。；、,.!?！？");
    if (url.empty() || std::find(urls.begin(), urls.end(), url) != urls.end()) continue;
    urls.push_back(url);
    if (max_results > 0 && urls.size() == max_results) break;
  }
  return urls;
}

std::vector<SearchReference> collect_url_references(std::string_view text,
                                                    std::size_t max_results) {
  std::vector<SearchReference> references;
  for (const auto& url : find_urls(text, max_results))
    references.push_back(read_linked_page(url, PageAccess::any_address));
  return references;
}

std::vector<SearchReference>
collect_model_url_references(std::string_view text, const std::set<std::string>& material_urls,
                             std::size_t max_results) {
  std::vector<SearchReference> references;
  for (const auto& url : find_urls(text, max_results))
    references.push_back(read_linked_page(url, material_urls.count(url) ? PageAccess::any_address
                                                                        : PageAccess::public_only));
  return references;
}

std::set<std::string> material_urls(std::string_view material) {
  const auto urls = find_urls(material);
  return {urls.begin(), urls.end()};
}

} // namespace tellvane::authoring
