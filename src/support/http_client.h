#pragma once

// A small blocking HTTP client over libcurl: TLS verification on, explicit time limits, proxies
// from the usual environment variables.

#include <string>
#include <utility>
#include <vector>

namespace tellvane::http {

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  double timeout_seconds = 30.0;
  double connect_timeout_seconds = 10.0;
};

struct Response {
  long status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers; // names lower-cased

  // The first header of that (lower-case) name, or empty.
  std::string header(const std::string& name) const;
};

// Performs the request. A transport failure (refused, time-out, TLS) throws tellvane::Error of
// kind transient whose message names the cause; any HTTP status is a normal Response.
Response perform(const Request& request);

} // namespace tellvane::http
