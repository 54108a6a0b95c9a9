#include "authoring/duckduckgo_search.h"

#include "authoring/html_document.h"
#include "authoring/reference_text.h"
#include "authoring/tavily_ranking.h"
#include "authoring/web_page.h"
#include "storage/endpoints.h"
#include "support/text.h"

#include <cctype>
#include <fmt/format.h>
#include <optional>

namespace tellvane::authoring {

namespace {

constexpr double TIMEOUT_SECONDS = 30.0;

// Element ranges [start, next start) in document order: a block holds whatever the page puts
// between one result and the next, whether or not the markup nests it inside the result.
std::vector<DuckDuckGoHit> hits_from_ranges(const HtmlDocument& page,
                                            const std::vector<std::size_t>& starts) {
  std::vector<DuckDuckGoHit> hits;
  for (std::size_t n = 0; n < starts.size() && hits.size() < DUCKDUCKGO_MAX_HITS; ++n) {
    const std::size_t end = n + 1 < starts.size() ? starts[n + 1] : page.element_count();
    std::optional<std::size_t> link, anchor_snippet, div_snippet;
    for (std::size_t i = starts[n]; i < end; ++i) {
      const std::string tag = page.tag(i);
      if (tag == "a" && !link && page.has_class(i, "result__a")) link = i;
      if (!page.has_class(i, "result__snippet")) continue;
      if (tag == "a" && !anchor_snippet) anchor_snippet = i;
      if (tag == "div" && !div_snippet) div_snippet = i;
    }
    DuckDuckGoHit hit;
    if (link) {
      hit.title = page.text(*link);
      hit.url = unwrap_duckduckgo_link(text::strip(page.attribute(*link, "href")));
    }
    if (const auto snippet = anchor_snippet ? anchor_snippet : div_snippet)
      hit.snippet = page.text(*snippet);
    if (!hit.title.empty() || !hit.url.empty() || !hit.snippet.empty())
      hits.push_back(std::move(hit));
  }
  return hits;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A query-string value decoded: "%XX" escapes and "+" for a space.
std::string decode_query_value(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '+') {
      out += ' ';
    } else if (value[i] == '%' && i + 2 < value.size() && hex_value(value[i + 1]) >= 0 &&
               hex_value(value[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(value[i + 1]) * 16 + hex_value(value[i + 2]));
      i += 2;
    } else {
      out += value[i];
    }
  }
  return text::sanitize_utf8(out);
}

std::string encode_query_value(std::string_view value) {
  std::string out;
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
      out += static_cast<char>(c);
    else if (c == ' ')
      out += '+';
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// Whether a link's host is the results service's own: the configured endpoint's, or DuckDuckGo.
bool is_service_host(const std::string& host) {
  if (host.empty()) return true;
  const std::string own = domain_of(endpoints::duckduckgo_html_url());
  return host == own || host == "duckduckgo.com" || host.ends_with(".duckduckgo.com");
}

} // namespace

std::string unwrap_duckduckgo_link(std::string_view href) {
  std::string_view rest = href;
  std::string host;
  if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    rest = rest.substr(scheme + 1); // keeps the "//"
  }
  if (rest.starts_with("//")) {
    const auto path = rest.find('/', 2);
    if (path == std::string_view::npos) return std::string(href);
    host = domain_of(std::string("http:") + std::string(rest.substr(0, path)));
    rest = rest.substr(path);
  }
  if (!rest.starts_with("/l/") || !is_service_host(host)) return std::string(href);
  const auto question = rest.find('?');
  if (question == std::string_view::npos) return std::string(href);
  for (const auto& pair : text::split(rest.substr(question + 1), "&")) {
    const auto equals = pair.find('=');
    if (equals != std::string::npos && pair.substr(0, equals) == "uddg")
      return decode_query_value(std::string_view(pair).substr(equals + 1));
  }
  return std::string(href);
}

std::vector<DuckDuckGoHit> parse_duckduckgo_results(std::string_view html) {
  const HtmlDocument page(html);
  std::vector<std::size_t> blocks, links;
  for (std::size_t i = 0; i < page.element_count(); ++i) {
    const std::string tag = page.tag(i);
    if (tag == "div" && page.has_class(i, "result") && page.has_class(i, "web-result"))
      blocks.push_back(i);
    if (tag == "a" && page.has_class(i, "result__a")) links.push_back(i);
  }
  auto hits = hits_from_ranges(page, blocks);
  // Pages whose result markup changed still carry the result links.
  if (hits.empty()) hits = hits_from_ranges(page, links);
  return hits;
}

WebSearchResult duckduckgo_search(std::string_view query) {
  std::string url = endpoints::duckduckgo_html_url();
  url += url.find('?') == std::string::npos ? '?' : '&';
  url += "q=" + encode_query_value(query);
  const auto hits =
      parse_duckduckgo_results(fetch_page(url, TIMEOUT_SECONDS, PageAccess::any_address));
  if (hits.empty()) return {"（DuckDuckGo 无文本结果，可换一个查询词重试。）", {}};

  WebSearchResult result;
  std::vector<std::string> entries;
  for (const auto& hit : hits) {
    SearchReference reference;
    reference.source = "DuckDuckGo";
    reference.query = std::string(query);
    reference.title = hit.title.empty() ? fmt::format("结果{}", entries.size() + 1) : hit.title;
    reference.url = hit.url;
    reference.content = prepare_reference_content(hit.snippet);
    reference.snippet = shorten_snippet(reference.content);
    entries.push_back(fmt::format("{}. {}\n   {}\n   {}", entries.size() + 1, reference.title,
                                  reference.url, reference.snippet));
    result.references.push_back(std::move(reference));
  }
  result.text = fmt::format("### DuckDuckGo 搜索: {}\n{}\n", query, text::join(entries, "\n"));
  return result;
}

} // namespace tellvane::authoring
