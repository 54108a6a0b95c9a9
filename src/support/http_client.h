#pragma once

// A small blocking HTTP client over libcurl: TLS verification on, explicit time limits, proxies
// from the usual environment variables for every host but this machine's loopback.

#include <string>
#include <utility>
#include <vector>

namespace tellvane::http {

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Limit on the whole transfer; 0 for none.
  double timeout_seconds = 30.0;
  // Limit on silence: the transfer fails once no byte has moved either way for this long,
  // however long it has run before; 0 for none. Whole seconds suffice (silence is noticed on
  // libcurl's progress ticks, about once a second).
  double idle_timeout_seconds = 0.0;
  double connect_timeout_seconds = 10.0;
};

struct Response {
  long status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers; // names lower-cased

  // The first header of that (lower-case) name, or empty.
  std::string header(const std::string& name) const;
};

// Whether the URL names this machine's loopback (127.0.0.0/8, ::1, localhost), as libcurl
// parses it. Such requests never go through a proxy.
bool is_loopback_url(const std::string& url);

// Performs the request. A transport failure (refused, time-out, TLS) throws tellvane::Error of
// kind transient whose message names the cause; any HTTP status is a normal Response.
Response perform(const Request& request);

} // namespace tellvane::http
