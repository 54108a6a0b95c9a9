/*
 * Fetches a picture from an address with up to IMAGE_DOWNLOAD_TRIES attempts, logging each retry
 * under the caller's prefix. The caller supplies pause and detail in ImageDownload: pause is
 * called between attempts and detail on a final failed answer, both without any check that they
 * are set.
 */
#include "visuals/images/image_download.h"

#include "support/console.h"
#include "support/http_client.h"
#include "support/text.h"
#include "visuals/images/image_errors.h"

#include <algorithm>
#include <fmt/format.h>

namespace tellvane::visuals {

bool is_busy_status(long status) {
  return status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

std::string one_line(std::string_view s) {
  // "\r\n" is replaced first, so a CRLF becomes one space rather than two.
  return text::replace_all(text::replace_all(text::replace_all(s, "\r\n", " "), "\n", " "), "\r",
                           " ");
}

std::string download_image(const std::string& url, const ImageDownload& how) {
  // With three tries, the retry lines count (1/2) and (2/2).
  constexpr int max_retries = IMAGE_DOWNLOAD_TRIES - 1;
  const auto say = [&](const std::string& detail, bool with_address) {
    console::print(std::string(how.log_prefix) + detail);
    if (with_address) console::print(std::string(how.log_prefix) + "图片地址: " + url);
  };
  for (int k = 1;; ++k) {
    http::Request request;
    request.url = url;
    request.timeout_seconds = how.timeout_seconds;
    http::Response response;
    try {
      response = http::perform(request);
    } catch (const http::TransportError& e) {
      if (k >= IMAGE_DOWNLOAD_TRIES) {
        say(fmt::format("图片下载失败，已用尽重试：{}", e.what()), how.address_after_every_line);
        throw;
      }
      say(fmt::format("图片下载超时/断连，正在重试 ({}/{})…", k, max_retries),
          how.address_after_every_line);
      // Waits 2 s after the first try and 4 s after the second; min(2k, 5) caps the wait at 5 s if
      // the number of tries grows.
      how.pause(std::min(2 * k, 5));
      continue;
    }
    if (response.status == 200) return response.body;
    const bool busy = is_busy_status(response.status);
    // A busy status is retried until the last try, while any other non-200 status fails at once.
    // The retry line always shows the address, unlike the transport case.
    if (busy && k < IMAGE_DOWNLOAD_TRIES) {
      say(fmt::format("图片下载失败（HTTP {}），正在重试 ({}/{})…", response.status, k,
                      max_retries),
          true);
      how.pause(std::min(2 * k, 5));
      continue;
    }
    // Busy on the last try is transient and anything else is business. The exception keeps status
    // and body so later code can test them for refusals.
    throw ImageServiceError(busy ? ErrorKind::transient : ErrorKind::business,
                            fmt::format("{}（HTTP {}）：{}\n图片地址: {}", how.failure_subject,
                                        response.status, how.detail(response.body), url),
                            response.status, response.body);
  }
}

} // namespace tellvane::visuals
