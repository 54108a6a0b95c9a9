#pragma once

// A small blocking HTTP client over libcurl: TLS verification on, explicit time limits, proxies
// from the usual environment variables for every host but this machine's loopback.

#include "support/error.h"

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
  // Redirects followed before the last answer is returned; 0 returns the redirect itself.
  int max_redirects = 0;
  // For addresses chosen by someone other than the user (a page the chat model wants read):
  // every connection, redirects included, must go to a public address (is_public_address),
  // checked on the address libcurl is about to connect to, so that neither a host name that
  // resolves to this machine nor a redirect into the local network gets through. Such requests
  // go direct, without the environment's proxy (the proxy would connect for us, out of our
  // sight), and only over http and https.
  bool public_addresses_only = false;
};

struct Response {
  long status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers; // names lower-cased

  // The first header of that (lower-case) name, or empty.
  std::string header(const std::string& name) const;
};

// How a transfer failed before any answer came back.
enum class TransportFailure {
  timeout,         // the time limit or the silence limit ran out
  connection,      // no connection: refused, unreachable, name not resolved, TLS handshake
  refused_address, // public_addresses_only and the address is not public
  other,
};

// A transfer without an answer. Kind transient, except forbidden for a refused address. The
// message reads "网络请求失败：{cause}"; cause() is the part after the colon.
class TransportError : public Error {
public:
  TransportError(TransportFailure failure, std::string cause);
  TransportFailure failure() const noexcept { return failure_; }
  const std::string& cause() const noexcept { return cause_; }

private:
  TransportFailure failure_;
  std::string cause_;
};

// Whether a numeric IPv4 or IPv6 address is one on the public internet: not loopback, private
// (10/8, 172.16/12, 192.168/16, fc00::/7), link-local (169.254/16, fe80::/10), unspecified or
// "this network" (0/8, ::), or shared carrier-grade NAT space (100.64/10); IPv4 addresses
// written as IPv6 (::ffff:a.b.c.d, ::a.b.c.d) are judged as the IPv4 address. Anything that
// is not a numeric address is not public.
bool is_public_address(const std::string& numeric_address);

// Whether the URL names this machine's loopback (127.0.0.0/8, ::1, localhost), as libcurl
// parses it. Such requests never go through a proxy.
bool is_loopback_url(const std::string& url);

// Performs the request. A transport failure (refused, time-out, TLS) throws TransportError
// whose message names the cause; any HTTP status is a normal Response.
Response perform(const Request& request);

} // namespace tellvane::http
