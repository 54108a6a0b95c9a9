/*
 * Tests the HTTP client's proxy choice, its public-address-only mode, transport failures and
 * redirects over real loopback sockets. Responder threads play both a direct server and a proxy. A
 * proxy answers for any host, so the returned body and the recorded request lines show which one a
 * request reached. Proxy variables are set per test through ScopedEnv. The public-only tests also
 * check that a refused request never reaches the local listener.
 */
#include "common/cloudsim.h"
#include "common/listener.h"
#include "support/error.h"
#include "support/http_client.h"

#include <arpa/inet.h>
#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace tellvane {
namespace {

using testing::ScopedEnv;

// A loopback HTTP peer that answers every request with one fixed body and remembers the
// request lines it saw: a proxy answers for every host, so the body tells who answered.
class Responder {
public:
  // The listening socket and its port are stored before the serving thread starts, because serve
  // reads fd_ at once.
  explicit Responder(std::string body) : body_(std::move(body)) {
    const auto socket = testing::listen_on_loopback(0, 16);
    fd_ = socket.fd;
    port_ = socket.port;
    thread_ = std::thread([this] { serve(); });
  }
  // stopping_ is set first so the loop ends rather than serving again. Shutdown wakes the blocked
  // accept so join returns. close waits until after join because the thread still uses fd_.
  ~Responder() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Copies under the lock, since the serving thread may be appending at the same moment.
  std::vector<std::string> request_lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

private:
  // Serves one connection at a time: it reads only until the blank line that ends the headers,
  // records the first line, and replies with the fixed body. A failed accept, as after shutdown,
  // ends the thread.
  void serve() {
    while (!stopping_) {
      const int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) return;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(conn, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard lock(mutex_);
        lines_.push_back(request.substr(0, request.find("\r\n")));
      }
      const std::string reply =
          "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
          "\r\nConnection: close\r\n\r\n" + body_;
      [[maybe_unused]] auto written = ::write(conn, reply.data(), reply.size());
      ::close(conn);
    }
  }

  std::string body_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Plain GET with a ten-second cap that returns only the body; any thrown error propagates to the
// test.
std::string get(const std::string& url) {
  http::Request request;
  request.url = url;
  request.timeout_seconds = 10;
  return http::perform(request).body;
}

TEST(HttpClientProxy, LoopbackHostsAreRecognisedFromTheParsedUrl) {
  struct Case {
    const char* url;
    bool loopback;
  } cases[] = {
      {"http://127.0.0.1:8765/api/ping", true},
      {"http://127.0.0.1/", true},
      {"http://127.8.9.10:1/", true},
      {"http://127.1:8765/", true}, // short IPv4 form, as the URL parser reads it
      {"http://localhost:8765/x", true},
      {"http://LocalHost/", true},
      {"http://[::1]:8765/api/ping", true},
      {"http://[::ffff:127.0.0.1]:80/", true},
      {"https://user:pw@127.0.0.1:443/x?q=http://example.com", true},
      {"127.0.0.1:8765/api/ping", true}, // no scheme: libcurl takes it for http
      {"https://api.example.com/v1", false},
      {"http://128.0.0.1/", false},
      {"http://10.0.0.1/", false},
      {"http://[::2]/", false},
      {"http://localhost.example.com/", false},
      {"http://example.com/?next=http://127.0.0.1/", false},
      {"http://127.0.0.1.example.com/", false},
      {"not a url at all", false},
      {"", false},
  };
  // The host is judged as the URL parser extracts it, not by substring. Loopback text in a query
  // or in front of a longer name does not count, while short and IPv4-mapped forms do.
  for (const auto& c : cases)
    EXPECT_EQ(http::is_loopback_url(c.url), c.loopback) << c.url;
}

// The proxy settings of a creator's shell: every variable libcurl reads, pointing at `proxy`.
void set_proxy_everywhere(ScopedEnv& env, const std::string& proxy) {
  for (const char* name : {"http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
    env.set(name, proxy);
  // Unsetting both spellings of the bypass list keeps the shell's own exceptions out of the
  // outcome.
  env.set("NO_PROXY", std::nullopt);
  env.set("no_proxy", std::nullopt);
}

TEST(HttpClientProxy, LoopbackRequestsBypassTheProxyAndOutsideOnesKeepIt) {
  Responder direct("direct"), proxy("proxy");
  ScopedEnv env;
  set_proxy_everywhere(env, proxy.url());

  const std::string port = direct.url().substr(direct.url().rfind(':'));
  for (const std::string host : {"127.0.0.1", "localhost"})
    EXPECT_EQ(get("http://" + host + port + "/api/ping"), "direct") << host;
  // The proxy recorded nothing, so both loopback names went direct despite every proxy variable
  // being set.
  EXPECT_TRUE(proxy.request_lines().empty());

  // A host of the outside world still goes through the creator's proxy (it answers for it).
  EXPECT_EQ(get("http://outside.invalid/v1/models"), "proxy");
  ASSERT_EQ(proxy.request_lines().size(), 1u);
  // A proxied request carries the absolute URL in its request line, which is how the proxy learns
  // the target.
  EXPECT_EQ(proxy.request_lines()[0], "GET http://outside.invalid/v1/models HTTP/1.1");
}

TEST(HttpClientProxy, TheCreatorsNoProxyListStillDecidesForOutsideHosts) {
  Responder proxy("proxy");
  ScopedEnv env;
  set_proxy_everywhere(env, proxy.url());
  // Only the lowercase list names the host, and the client must still honour it.
  env.set("no_proxy", "outside.invalid");
  // Sent directly (where a name that never resolves fails): the proxy sees nothing.
  try {
    get("http://outside.invalid/");
  } catch (const Error&) {
  }
  // Whether or not the direct attempt threw, the proxy must not have been contacted.
  EXPECT_TRUE(proxy.request_lines().empty());
  EXPECT_EQ(get("http://other.invalid/"), "proxy");
}

// --- requests that may reach public addresses only ----------------------------------------------

TEST(HttpClientPublicOnly, AddressesOutsideThePublicInternetAreNotPublic) {
  struct Case {
    const char* address;
    bool is_public;
  } cases[] = {
      {"93.184.216.34", true},
      {"8.8.8.8", true},
      {"127.0.0.1", false},
      {"127.255.255.254", false},
      {"10.1.2.3", false},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"172.32.0.1", true}, // just past 172.16/12
      {"172.15.255.255", true},
      {"192.168.1.1", false},
      {"192.169.0.1", true},
      {"169.254.169.254", false}, // cloud metadata service
      {"100.64.0.1", false},
      {"100.127.255.255", false},
      {"100.128.0.1", true}, // just past 100.64/10
      {"0.0.0.0", false},
      {"0.1.2.3", false},
      {"::", false},
      {"::1", false},
      {"fc00::1", false},
      {"fdff:ffff::1", false},
      {"fe80::1", false},
      {"febf::1", false},
      {"fec0::1", true}, // past fe80::/10
      {"2001:4860:4860::8888", true},
      {"::ffff:127.0.0.1", false}, // IPv4 written as IPv6 is judged as IPv4
      {"::ffff:192.168.0.10", false},
      {"::ffff:8.8.8.8", true},
      {"::10.0.0.1", false},
      {"localhost", false}, // names are not addresses
      {"", false},
  };
  // Address literals inside loopback, private, link-local, shared, unspecified and unique-local
  // ranges are not public. IPv4-mapped and IPv4-compatible IPv6 forms are judged by their IPv4
  // part, and the neighbours just outside each range stay public.
  for (const auto& c : cases)
    EXPECT_EQ(http::is_public_address(c.address), c.is_public) << c.address;
}

TEST(HttpClientPublicOnly, ARequestToThisMachineIsRefusedBeforeItConnects) {
  Responder local("local page");
  const std::string port = local.url().substr(local.url().rfind(':'));
  for (const std::string host : {"127.0.0.1", "localhost", "[::ffff:127.0.0.1]", "0.0.0.0"}) {
    http::Request request;
    request.url = "http://" + host + port + "/admin";
    request.timeout_seconds = 10;
    request.public_addresses_only = true;
    try {
      http::perform(request);
      ADD_FAILURE() << host << " was read";
    } catch (const http::TransportError& e) {
      // The refusal has its own failure value and maps to the forbidden kind, distinct from a
      // connection failure.
      EXPECT_EQ(e.failure(), http::TransportFailure::refused_address) << host << ": " << e.what();
      EXPECT_EQ(e.kind(), ErrorKind::forbidden) << host;
    }
  }
  // The listener saw no request line, so each refusal happened before connecting.
  EXPECT_TRUE(local.request_lines().empty());

  // The same request without the restriction is an ordinary one.
  EXPECT_EQ(get(local.url() + "/admin"), "local page");
}

TEST(HttpClientPublicOnly, TheProxyIsNotAskedToConnectForUs) {
  // A proxy would open the connection on its own side, where the address check cannot see it.
  Responder proxy("proxy");
  ScopedEnv env;
  set_proxy_everywhere(env, proxy.url());
  http::Request request;
  request.url = "http://outside.invalid/";
  request.timeout_seconds = 10;
  request.public_addresses_only = true;
  // Even with every proxy variable set, the request is not handed to the proxy. The .invalid name
  // cannot be reached directly either, so the request fails, and the proxy's empty log shows it
  // was never used.
  EXPECT_THROW(http::perform(request), http::TransportError);
  EXPECT_TRUE(proxy.request_lines().empty());
}

TEST(HttpClientTransport, FailuresSayWhatWentWrong) {
  http::Request request;
  // Nothing normally listens on port 1, so the connection fails quickly instead of waiting out the
  // timeout.
  request.url = "http://127.0.0.1:1/";
  request.timeout_seconds = 10;
  try {
    http::perform(request);
    ADD_FAILURE() << "port 1 answered";
  } catch (const http::TransportError& e) {
    EXPECT_EQ(e.failure(), http::TransportFailure::connection) << e.what();
    EXPECT_EQ(e.kind(), ErrorKind::transient);
    EXPECT_EQ(std::string(e.what()), "网络请求失败：" + e.cause());
  }
}

TEST(HttpClientRedirects, FollowedOnlyWhenAsked) {
  testing::CloudSim sim;
  http::Request request;
  request.url = sim.base_url() + "/pages/redirect?to=" + sim.base_url() + "/pages/plain";
  request.timeout_seconds = 10;
  // Without max_redirects set, the 302 itself is returned instead of being followed.
  EXPECT_EQ(http::perform(request).status, 302);
  request.max_redirects = 3;
  const auto followed = http::perform(request);
  // With a budget of three, the single hop to the plain page is followed.
  EXPECT_EQ(followed.status, 200);
  EXPECT_NE(followed.body.find("灯塔的历史"), std::string::npos);
}

} // namespace
} // namespace tellvane
