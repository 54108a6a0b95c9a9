#include "workbench/security.h"

#include "support/text.h"

namespace tellvane::workbench {

namespace {

bool is_state_changing(const std::string& method) {
  return !(method == "GET" || method == "HEAD" || method == "OPTIONS");
}

bool host_allowed(const std::string& host, int port) {
  const std::string h = text::ascii_lower(host);
  const std::string suffix = ":" + std::to_string(port);
  return h == "127.0.0.1" + suffix || h == "localhost" + suffix || h == "[::1]" + suffix;
}

} // namespace

std::optional<std::string> refuse_request(const RequestFacts& request, int port) {
  if (!host_allowed(request.host, port)) return "host not allowed";
  if (!is_state_changing(request.method)) return std::nullopt;
  const std::string site = text::ascii_lower(request.sec_fetch_site);
  if (site == "same-origin" || site == "none") return std::nullopt;
  if (!site.empty()) return "cross-site request refused";
  if (request.origin.empty())
    return std::nullopt; // programs of this machine (launcher, installer) send no Origin
  // The Origin must name the workbench itself, under the same host the request was sent to.
  if (text::ascii_lower(request.origin) == "http://" + text::ascii_lower(request.host))
    return std::nullopt;
  return "cross-origin request refused";
}

bool is_loopback_peer(const std::string& peer_host) {
  const std::string h = text::ascii_lower(peer_host);
  return h == "127.0.0.1" || h == "::1" || h == "localhost";
}

} // namespace tellvane::workbench
