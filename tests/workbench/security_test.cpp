#include "workbench/security.h"

#include <gtest/gtest.h>

namespace tellvane::workbench {
namespace {

TEST(RequestGate, HostAllowListAndSameOriginGate) {
  constexpr int port = 8765;
  struct Case {
    RequestFacts request;
    bool allowed;
  } cases[] = {
      // reads: only the Host matters
      {{"GET", "127.0.0.1:8765", "", ""}, true},
      {{"GET", "localhost:8765", "", ""}, true},
      {{"GET", "LOCALHOST:8765", "", ""}, true},
      {{"GET", "[::1]:8765", "", ""}, true},
      {{"GET", "evil.example", "", ""}, false}, // DNS rebinding
      {{"GET", "evil.example:8765", "", ""}, false},
      {{"GET", "127.0.0.1:9999", "", ""}, false},
      {{"GET", "127.0.0.1", "", ""}, false},
      {{"GET", "", "", ""}, false},
      {{"GET", "127.0.0.1:8765", "http://evil.example", "cross-site"},
       true}, // plain reads stay readable
      // writes: programs without Origin pass, browsers must be same-origin
      {{"POST", "127.0.0.1:8765", "", ""}, true},
      {{"POST", "127.0.0.1:8765", "http://127.0.0.1:8765", ""}, true},
      {{"POST", "127.0.0.1:8765", "", "same-origin"}, true},
      {{"POST", "127.0.0.1:8765", "", "none"}, true},
      {{"POST", "127.0.0.1:8765", "http://127.0.0.1:8765", "same-site"}, false},
      {{"POST", "127.0.0.1:8765", "", "cross-site"}, false},
      {{"POST", "127.0.0.1:8765", "http://evil.example", ""}, false},
      {{"POST", "127.0.0.1:8765", "null", ""}, false},
      {{"POST", "127.0.0.1:8765", "http://localhost:8765", ""},
       false}, // another origin than the one addressed
      {{"DELETE", "localhost:8765", "http://localhost:8765", "same-origin"}, true},
      {{"PUT", "evil.example", "", "same-origin"}, false},
  };
  for (const auto& c : cases) {
    const auto& r = c.request;
    EXPECT_EQ(!refuse_request(r, port).has_value(), c.allowed)
        << r.method << " Host=" << r.host << " Origin=" << r.origin
        << " Sec-Fetch-Site=" << r.sec_fetch_site;
  }
}

TEST(RequestGate, LoopbackPeers) {
  for (const char* peer : {"127.0.0.1", "::1", "localhost", "LOCALHOST"})
    EXPECT_TRUE(is_loopback_peer(peer)) << peer;
  for (const char* peer : {"", "10.0.0.2", "127.0.0.2", "::ffff:10.0.0.1", "192.168.1.1"})
    EXPECT_FALSE(is_loopback_peer(peer)) << peer;
}

} // namespace
} // namespace tellvane::workbench
