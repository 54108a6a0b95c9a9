#pragma once

// The gates every workbench request passes before any route runs. A loopback socket is no
// boundary against web pages in the user's own browser: the Host allow-list stops DNS
// rebinding, the same-origin gate stops cross-site form posts and fetches.

#include <optional>
#include <string>

namespace tellvane::workbench {

struct RequestFacts {
  std::string method;
  std::string host;           // the Host header as sent ("" when absent)
  std::string origin;         // the Origin header ("" when absent)
  std::string sec_fetch_site; // the Sec-Fetch-Site header ("" when absent)
};

// Nothing when the request may proceed; otherwise the reason for a 403 answer.
std::optional<std::string> refuse_request(const RequestFacts& request, int port);

// Whether a peer address counts as this machine (for routes only local programs may call).
bool is_loopback_peer(const std::string& peer_host);

} // namespace tellvane::workbench
