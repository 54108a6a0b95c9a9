// The silence limit of the HTTP client: a reply that keeps arriving, however slowly, is read to
// its end; a peer that stops sending is given up on. A loopback server plays the slow peer.

#include "common/listener.h"
#include "support/error.h"
#include "support/http_client.h"

#include <arpa/inet.h>
#include <chrono>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tellvane::http {
namespace {

using namespace std::chrono_literals;

// Answers one request: the head, then each piece of the body after its pause, then keeps the
// connection open without a word until the client hangs up.
class SlowPeer {
public:
  struct Piece {
    std::chrono::milliseconds pause;
    std::string bytes;
  };

  SlowPeer(std::size_t content_length, std::vector<Piece> pieces) {
    const auto socket = testing::listen_on_loopback(0, 4);
    fd_ = socket.fd;
    port_ = socket.port;
    thread_ = std::thread(
        [this, content_length, pieces = std::move(pieces)] { serve(content_length, pieces); });
  }
  ~SlowPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  SlowPeer(const SlowPeer&) = delete;
  SlowPeer& operator=(const SlowPeer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/chat"; }

private:
  void serve(std::size_t content_length, const std::vector<Piece>& pieces) {
    const int conn = ::accept(fd_, nullptr, nullptr);
    if (conn < 0) return;
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(conn, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    send_all(conn, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(content_length) +
                       "\r\nConnection: close\r\n\r\n");
    for (const auto& piece : pieces) {
      std::this_thread::sleep_for(piece.pause);
      send_all(conn, piece.bytes);
    }
    // Silent until the client gives up (or a generous deadline, so that a client that never
    // does fails its test instead of hanging it).
    pollfd p{conn, POLLIN, 0};
    while (::poll(&p, 1, 60000) > 0 && ::read(conn, buf, sizeof buf) > 0) {
    }
    ::close(conn);
  }
  static void send_all(int conn, const std::string& bytes) {
    [[maybe_unused]] auto n = ::send(conn, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

Request quiet_limited(const std::string& url) {
  Request request;
  request.method = "POST";
  request.url = url;
  request.body = "{}";
  request.timeout_seconds = 0; // no cap on the whole transfer
  request.idle_timeout_seconds = 1;
  return request;
}

TEST(HttpSilenceLimit, AReplyThatKeepsArrivingIsReadToItsEndLongAfterTheLimit) {
  std::vector<SlowPeer::Piece> pieces;
  std::string expected;
  for (int i = 0; i < 12; ++i) {
    pieces.push_back({200ms, std::string(1, static_cast<char>('a' + i))});
    expected += pieces.back().bytes;
  }
  SlowPeer peer(expected.size(), pieces);
  const Response response = perform(quiet_limited(peer.url()));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, expected);
}

TEST(HttpSilenceLimit, APeerThatFallsSilentMidReplyIsGivenUpOn) {
  // Half the promised body, then nothing.
  SlowPeer peer(100, {{0ms, std::string(50, 'x')}});
  try {
    perform(quiet_limited(peer.url()));
    ADD_FAILURE() << "a silent peer was waited for without end";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::transient);
    EXPECT_THAT(e.what(), ::testing::HasSubstr("1 秒没有收到数据"));
  }
}

} // namespace
} // namespace tellvane::http
