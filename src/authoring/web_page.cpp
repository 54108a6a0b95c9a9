#include "authoring/web_page.h"

#include "support/error.h"
#include "support/http_client.h"

#include <fmt/format.h>

namespace tellvane::authoring {

namespace {

constexpr int MAX_REDIRECTS = 10;

} // namespace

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
  return response.body;
}

} // namespace tellvane::authoring
