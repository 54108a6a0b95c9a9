#pragma once

// The simulator's network side: one loopback port that serves plain HTTP routes and WebSocket
// upgrades alike, a thread per connection (this is a test double; clarity beats throughput),
// and a small router that sends each request to the simulated service that owns its path.

#include "cloudsim/recorder.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cloudsim {

struct SimContext;

struct HttpRequest {
  std::string method;
  std::string target; // path and query as sent
  std::string path;
  std::string query;
  Headers headers;
  std::string body;

  // The first header of that name (any case), or empty.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
};

struct HttpReply {
  int status = 200;
  std::string content_type = "application/json";
  Headers headers;
  std::string body;

  static HttpReply json(int status, const Json& body);
};

struct WsMessage {
  bool text = false;
  std::string data;
};

// An accepted server-side WebSocket connection.
class WsConnection {
public:
  virtual ~WsConnection() = default;
  // Sends one binary message after the connection's delay. False when the peer is gone.
  virtual bool send_binary(std::string_view bytes) = 0;
  // The next message, or nothing once the peer closed or the connection broke.
  virtual std::optional<WsMessage> receive() = 0;
  // The closing handshake.
  virtual void close() = 0;
  // Cuts the TCP connection without a closing handshake, as a network failure would.
  virtual void drop() = 0;
  // A ping, so that a client waiting on slow work does not give the connection up.
  virtual void ping() = 0;
  // Sends nothing but keeps reading, so the peer's pings are answered, until the peer hangs up
  // or `limit` has passed. True when the peer hung up first.
  virtual bool listen_silently(std::chrono::milliseconds limit) = 0;
  virtual void set_delay(std::chrono::milliseconds delay) = 0;
  virtual int frames_sent() const = 0;
};

// A WebSocket upgrade request, before the simulated service decides to accept or refuse it.
class WsUpgrade {
public:
  virtual ~WsUpgrade() = default;
  virtual const HttpRequest& request() const = 0;
  virtual void refuse(int status, const Json& body) = 0;
  virtual WsConnection& accept() = 0;
};

using HttpHandler = std::function<HttpReply(const HttpRequest&, int record_id)>;
using WsHandler = std::function<void(WsUpgrade&, int record_id)>;

class Router {
public:
  // `path` is exact, or a prefix when it ends in "*". Requests of `service` "_sim" (the control
  // routes) are neither recorded nor subject to faults.
  void http(std::string method, std::string path, std::string service, HttpHandler handler);
  void websocket(std::string path, std::string service, WsHandler handler);

  struct HttpRoute {
    std::string method, path, service;
    HttpHandler handler;
  };
  struct WsRoute {
    std::string path, service;
    WsHandler handler;
  };
  const HttpRoute* find_http(const std::string& method, const std::string& path) const;
  const WsRoute* find_websocket(const std::string& path) const;

private:
  std::vector<HttpRoute> http_;
  std::vector<WsRoute> websocket_;
};

class Server {
public:
  Server();
  ~Server();
  // Binds 127.0.0.1:port (0 picks a free one) and returns the port.
  int bind(int port);
  // Serves until the process ends.
  [[noreturn]] void run(const Router& router, SimContext& sim);

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

} // namespace cloudsim
