#include "authoring/web_page.h"

#include "support/charset.h"
#include "support/error.h"
#include "support/http_client.h"
#include "support/regex.h"
#include "support/text.h"

#include <fmt/format.h>

namespace tellvane::authoring {

namespace {

constexpr int MAX_REDIRECTS = 10;
// Where a page declares its encoding in its own text: the start of its head.
constexpr std::size_t DECLARATION_SPAN = 4096;

// The encoding the server's header or the page's <meta> names, header first.
std::string declared_charset(const http::Response& response) {
  static const Regex in_header(R"(charset\s*=\s*["']?([A-Za-z0-9_.:-]+))", Regex::ignore_case);
  if (auto match = in_header.search(response.header("content-type"))) return match->group(1);
  static const Regex in_meta(R"(<meta[^>]*?charset\s*=\s*["']?([A-Za-z0-9_.:-]+))",
                             Regex::ignore_case);
  const std::string_view head = std::string_view(response.body).substr(0, DECLARATION_SPAN);
  if (auto match = in_meta.search(head)) return match->group(1);
  return {};
}

} // namespace

std::string page_text_utf8(const http::Response& response) {
  auto legacy = charset::legacy_named(declared_charset(response));
  // Undeclared, and not UTF-8 either: a Chinese site's page is then almost always GBK.
  if (!legacy && !text::is_valid_utf8(response.body)) legacy = charset::Legacy::gb18030;
  if (legacy)
    if (auto converted = charset::to_utf8(response.body, *legacy)) return std::move(*converted);
  return response.body;
}

std::string fetch_page(const std::string& url, double timeout_seconds, PageAccess access) {
  http::Request request;
  request.url = url;
  request.headers = {{"User-Agent", std::string(BROWSER_USER_AGENT)}};
  request.timeout_seconds = timeout_seconds;
  request.max_redirects = MAX_REDIRECTS;
  request.public_addresses_only = access == PageAccess::public_only;
  const http::Response response = http::perform(request);
  if (response.status >= 400) {
    const bool retryable = response.status == 429 || response.status >= 500;
    throw Error(retryable ? ErrorKind::transient : ErrorKind::business,
                fmt::format("HTTP {}", response.status));
  }
  return page_text_utf8(response);
}

} // namespace tellvane::authoring
