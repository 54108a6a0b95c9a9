#pragma once

// Fetching a web page the way a browser asks for it, for the search results page and for pages
// linked from the material or chosen by the chat model.

#include "support/http_client.h"

#include <string>
#include <string_view>

namespace tellvane::authoring {

// Some sites answer non-browsers with an error page or nothing at all.
inline constexpr std::string_view BROWSER_USER_AGENT =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/126 Safari/537.36";

// Who picked the address, which decides where a request may go.
enum class PageAccess {
  // The user put it in the material, or it is a service the program itself calls: any
  // address, this machine and the local network too.
  any_address,
  // Anyone else (the chat model): public internet addresses only, checked on every connection
  // including redirects; a refusal throws tellvane::Error of kind forbidden.
  public_only,
};

// The page's body after redirects, as UTF-8. An HTTP error status throws tellvane::Error
// (transient for 429 and 5xx, business otherwise); so does a transport failure.
std::string fetch_page(const std::string& url, double timeout_seconds, PageAccess access);

// A page's text as UTF-8: pages in GBK, GB2312, GB18030 or Big5 (named by the Content-Type
// header or a <meta> tag, or undeclared and not UTF-8) are converted; others are left as sent.
std::string page_text_utf8(const http::Response& response);

} // namespace tellvane::authoring
