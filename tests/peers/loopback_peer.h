#pragma once

// Small servers on 127.0.0.1 for the peer tests: an HTTP peer that answers every request with a
// handler function, and a WebSocket peer that hands each accepted connection to one. Each serves
// one connection at a time on a thread of its own, so a handler reads like the service's side
// of the conversation. The services are written from their public documentation, never from the
// cloud simulator, so that a misreading shared by the simulator and the clients still shows.

#include "support/json.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tellvane::testing::peers {

struct PeerRequest {
  std::string method;
  std::string target;                         // the path with its query
  std::map<std::string, std::string> headers; // names in lower case
  std::string body;

  // The header's value, or empty when it was not sent.
  std::string header(std::string_view name) const;
};

struct PeerResponse {
  int status = 200;
  // Sent as given; empty sends no Content-Type at all.
  std::string content_type = "application/json";
  std::string body;

  static PeerResponse json(int status, const Json& body);
};

class HttpPeer {
public:
  using Handler = std::function<PeerResponse(const PeerRequest&)>;

  explicit HttpPeer(Handler handler);
  ~HttpPeer();
  HttpPeer(const HttpPeer&) = delete;
  HttpPeer& operator=(const HttpPeer&) = delete;

  // http://127.0.0.1:<port>, without a trailing slash.
  std::string base_url() const;
  // What went wrong inside the peer itself (a handler that threw, a request it could not read).
  std::vector<std::string> faults() const;

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One accepted WebSocket connection, as the handler sees it.
class PeerWebSocket {
public:
  virtual ~PeerWebSocket() = default;
  // The upgrade request.
  virtual const PeerRequest& handshake() const = 0;
  // The next message's bytes; nothing once the client has closed or the connection is gone.
  virtual std::optional<std::string> receive() = 0;
  virtual void send_binary(std::string_view bytes) = 0;
  // Ends the TCP connection without a closing handshake, the way a failing network does.
  virtual void drop() = 0;
};

class WebSocketPeer {
public:
  using Handler = std::function<void(PeerWebSocket&)>;

  explicit WebSocketPeer(Handler handler);
  ~WebSocketPeer();
  WebSocketPeer(const WebSocketPeer&) = delete;
  WebSocketPeer& operator=(const WebSocketPeer&) = delete;

  // ws://127.0.0.1:<port>/
  std::string url() const;
  std::vector<std::string> faults() const;

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

} // namespace tellvane::testing::peers
