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
  explicit Responder(std::string body) : body_(std::move(body)) {
    const auto socket = testing::listen_on_loopback(0, 16);
    fd_ = socket.fd;
    port_ = socket.port;
    thread_ = std::thread([this] { serve(); });
  }
  ~Responder() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> request_lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

private:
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
  for (const auto& c : cases)
    EXPECT_EQ(http::is_loopback_url(c.url), c.loopback) << c.url;
}

// The proxy settings of a creator's shell: every variable libcurl reads, pointing at `proxy`.
void set_proxy_everywhere(ScopedEnv& env, const std::string& proxy) {
  for (const char* name : {"http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
    env.set(name, proxy);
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
  EXPECT_TRUE(proxy.request_lines().empty());

  // A host of the outside world still goes through the creator's proxy (it answers for it).
  EXPECT_EQ(get("http://outside.invalid/v1/models"), "proxy");
  ASSERT_EQ(proxy.request_lines().size(), 1u);
  EXPECT_EQ(proxy.request_lines()[0], "GET http://outside.invalid/v1/models HTTP/1.1");
}

TEST(HttpClientProxy, TheCreatorsNoProxyListStillDecidesForOutsideHosts) {
  Responder proxy("proxy");
  ScopedEnv env;
  set_proxy_everywhere(env, proxy.url());
  env.set("no_proxy", "outside.invalid");
  // Sent directly (where a name that never resolves fails): the proxy sees nothing.
  try {
    get("http://outside.invalid/");
  } catch (const Error&) {
  }
  EXPECT_TRUE(proxy.request_lines().empty());
  EXPECT_EQ(get("http://other.invalid/"), "proxy");
}

} // namespace
} // namespace tellvane
