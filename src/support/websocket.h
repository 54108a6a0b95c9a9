#pragma once

// A blocking WebSocket client connection for the speech services: secure wss:// with the
// server certificate verified (plain ws:// only to this machine, for the simulator), custom
// handshake headers, binary and text messages, the HTTP status of a refused handshake,
// keep-alive pings so that a dead peer is noticed, and a bounded wait for every message so that
// a live peer that never answers is too. One thread uses a connection at a time.

#include "support/error.h"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tellvane::ws {

struct WebSocketOptions {
  std::vector<std::pair<std::string, std::string>> headers;
  // Name resolution, TCP connect, TLS and the upgrade together.
  std::chrono::milliseconds open_timeout{10'000};
  // A ping goes out after half of this without incoming data; nothing at all for the whole
  // time fails the connection.
  std::chrono::milliseconds keep_alive{20'000};
  // The longest wait in receive() for one message. Pings and pongs are no message: a peer that
  // answers them and sends nothing else still ends the wait.
  std::chrono::milliseconds message_wait{60'000};
  std::chrono::milliseconds close_timeout{10'000};
  std::size_t max_message_size = 1 << 20;
};

// The connection failed or was lost. Sending the same request again may work.
class WebSocketError : public Error {
public:
  explicit WebSocketError(const std::string& message) : Error(ErrorKind::transient, message) {}
};

// The server answered the upgrade request with an HTTP status instead of switching protocols.
class WebSocketHandshakeRefused : public WebSocketError {
public:
  WebSocketHandshakeRefused(int status, std::string body);
  int status() const noexcept { return status_; }
  const std::string& body() const noexcept { return body_; }

private:
  int status_;
  std::string body_;
};

struct WebSocketMessage {
  enum class Kind { text, binary };
  Kind kind = Kind::binary;
  std::string data;
};

// What the frame operations need of a connection; the tests give them a recorder instead.
class MessageChannel {
public:
  virtual ~MessageChannel() = default;
  virtual void send_binary(std::string_view bytes) = 0;
  virtual WebSocketMessage receive() = 0;
};

struct WebSocketUrl;

class WebSocket : public MessageChannel {
public:
  // Opens the connection. Throws WebSocketHandshakeRefused when the server refuses the upgrade,
  // WebSocketError for every other failure to connect, and tellvane::Error (invalid) for an
  // address that is not ws:// or wss:// or that would send the headers unencrypted to another
  // machine.
  static std::unique_ptr<WebSocket> connect(std::string_view url,
                                            const WebSocketOptions& options = {});

  ~WebSocket() override;
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  void send_binary(std::string_view bytes) override;
  void send_text(std::string_view text);
  // The next message. Throws WebSocketError when the connection closes or fails, or when
  // nothing came within the message wait; the connection cannot be used after that.
  WebSocketMessage receive() override;
  // Closes with the closing handshake; never throws. Later calls do nothing.
  void close() noexcept;

  struct Impl;

private:
  explicit WebSocket(std::unique_ptr<Impl> impl);
  // The platform's half of connect(), given an address it has already allowed.
  static std::unique_ptr<WebSocket> open(const WebSocketUrl& url, const WebSocketOptions& options);
  std::unique_ptr<Impl> impl_;
};

// The parts of a ws:// or wss:// address; throws tellvane::Error (invalid) for anything else.
struct WebSocketUrl {
  bool secure = true;
  std::string host; // without brackets for IPv6
  std::string port;
  std::string target; // path and query, at least "/"
};
WebSocketUrl parse_websocket_url(std::string_view url);
bool is_loopback_host(std::string_view host);

} // namespace tellvane::ws
