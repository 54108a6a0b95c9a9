#include "peers/loopback_peer.h"

#include "support/text.h"

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <mutex>
#include <sys/socket.h>
#include <thread>

namespace tellvane::testing::peers {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

template <typename Fields> std::map<std::string, std::string> header_map(const Fields& fields) {
  std::map<std::string, std::string> out;
  for (const auto& field : fields)
    out[text::ascii_lower(std::string(field.name_string()))] = std::string(field.value());
  return out;
}

// Accepts one connection at a time on a loopback port and gives it to `serve`, on a thread of
// its own, until stopped.
class SerialAcceptor {
public:
  using Serve = std::function<void(tcp::socket&)>;

  explicit SerialAcceptor(Serve serve) : serve_(std::move(serve)) {
    acceptor_.open(tcp::v4());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { run(); });
  }

  ~SerialAcceptor() {
    stopping_ = true;
    {
      // A connection still open would hold the thread in a read for good.
      std::lock_guard lock(mutex_);
      if (current_ >= 0) ::shutdown(current_, SHUT_RDWR);
    }
    // The accept blocks until someone connects: this connection is that someone.
    try {
      asio::io_context context;
      tcp::socket wake(context);
      wake.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    } catch (const std::exception&) {
    }
    thread_.join();
  }

  SerialAcceptor(const SerialAcceptor&) = delete;
  SerialAcceptor& operator=(const SerialAcceptor&) = delete;

  int port() const { return port_; }

  void fault(std::string what) {
    std::lock_guard lock(mutex_);
    faults_.push_back(std::move(what));
  }
  std::vector<std::string> faults() const {
    std::lock_guard lock(mutex_);
    return faults_;
  }

private:
  void run() {
    while (!stopping_) {
      tcp::socket socket(context_);
      beast::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stopping_) break;
      {
        std::lock_guard lock(mutex_);
        current_ = socket.native_handle();
      }
      try {
        serve_(socket);
      } catch (const std::exception& e) {
        fault(e.what());
      }
      {
        std::lock_guard lock(mutex_);
        current_ = -1;
      }
      socket.close(ec);
    }
  }

  Serve serve_;
  asio::io_context context_;
  tcp::acceptor acceptor_{context_};
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  int current_ = -1;
  std::vector<std::string> faults_;
  std::thread thread_;
};

PeerRequest to_peer_request(const http::request<http::string_body>& request) {
  PeerRequest out;
  out.method = std::string(request.method_string());
  out.target = std::string(request.target());
  out.headers = header_map(request);
  out.body = request.body();
  return out;
}

} // namespace

std::string PeerRequest::header(std::string_view name) const {
  auto it = headers.find(text::ascii_lower(std::string(name)));
  return it == headers.end() ? std::string() : it->second;
}

PeerResponse PeerResponse::json(int status, const Json& body) {
  return PeerResponse{status, "application/json",
                      body.dump(-1, ' ', false, Json::error_handler_t::replace)};
}

// --- HTTP -------------------------------------------------------------------------------------

struct HttpPeer::Impl {
  explicit Impl(Handler h)
      : handler(std::move(h)), acceptor([this](tcp::socket& s) { serve(s); }) {}

  // Every answer closes the connection, so that one connection is one request and the serial
  // acceptor never waits on a client's idle keep-alive connection.
  void serve(tcp::socket& socket) {
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    beast::error_code ec;
    http::read_header(socket, buffer, parser, ec);
    // A connection closed before a request is no request (the stop's own wake-up, a probe).
    if (ec == http::error::end_of_stream) return;
    if (ec) throw beast::system_error(ec);
    // curl holds a large body back until it hears 100 Continue (or a second has passed).
    if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
      http::response<http::empty_body> go_on{http::status::continue_, 11};
      http::write(socket, go_on);
    }
    http::read(socket, buffer, parser);
    const PeerRequest request = to_peer_request(parser.get());

    PeerResponse answer;
    try {
      answer = handler(request);
    } catch (const std::exception& e) {
      acceptor.fault(std::string("handler: ") + e.what());
      answer = PeerResponse{500, "text/plain", e.what()};
    }
    http::response<http::string_body> response{static_cast<http::status>(answer.status), 11};
    if (!answer.content_type.empty()) response.set(http::field::content_type, answer.content_type);
    response.keep_alive(false);
    response.body() = std::move(answer.body);
    response.prepare_payload();
    http::write(socket, response);
    socket.shutdown(tcp::socket::shutdown_send, ec);
  }

  Handler handler;
  SerialAcceptor acceptor;
};

HttpPeer::HttpPeer(Handler handler) : impl_(std::make_unique<Impl>(std::move(handler))) {}
HttpPeer::~HttpPeer() = default;

std::string HttpPeer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->acceptor.port());
}

std::vector<std::string> HttpPeer::faults() const {
  return impl_->acceptor.faults();
}

// --- WebSocket --------------------------------------------------------------------------------

namespace {

class AcceptedWebSocket : public PeerWebSocket {
public:
  explicit AcceptedWebSocket(tcp::socket& socket) : stream_(std::move(socket)) {
    beast::flat_buffer buffer;
    http::request<http::string_body> upgrade;
    http::read(stream_.next_layer(), buffer, upgrade);
    handshake_ = to_peer_request(upgrade);
    stream_.read_message_max(16 * 1024 * 1024);
    stream_.accept(upgrade);
  }

  ~AcceptedWebSocket() override {
    if (dropped_) return;
    beast::error_code ec;
    if (stream_.is_open()) stream_.close(websocket::close_code::normal, ec);
    // The client's answer to the close, so that it ends cleanly on both sides.
    beast::flat_buffer buffer;
    while (!ec)
      stream_.read(buffer, ec);
  }

  const PeerRequest& handshake() const override { return handshake_; }

  std::optional<std::string> receive() override {
    if (dropped_) return std::nullopt;
    beast::flat_buffer buffer;
    beast::error_code ec;
    stream_.read(buffer, ec);
    if (ec) return std::nullopt;
    return beast::buffers_to_string(buffer.data());
  }

  void send_binary(std::string_view bytes) override {
    if (dropped_) return;
    stream_.binary(true);
    beast::error_code ec;
    stream_.write(asio::buffer(bytes.data(), bytes.size()), ec);
  }

  void drop() override {
    if (dropped_) return;
    dropped_ = true;
    beast::error_code ec;
    stream_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    stream_.next_layer().close(ec);
  }

private:
  websocket::stream<tcp::socket> stream_;
  PeerRequest handshake_;
  bool dropped_ = false;
};

} // namespace

struct WebSocketPeer::Impl {
  explicit Impl(Handler h)
      : handler(std::move(h)), acceptor([this](tcp::socket& socket) {
          AcceptedWebSocket connection(socket);
          handler(connection);
        }) {}

  Handler handler;
  SerialAcceptor acceptor;
};

WebSocketPeer::WebSocketPeer(Handler handler) : impl_(std::make_unique<Impl>(std::move(handler))) {}
WebSocketPeer::~WebSocketPeer() = default;

std::string WebSocketPeer::url() const {
  return "ws://127.0.0.1:" + std::to_string(impl_->acceptor.port()) + "/";
}

std::vector<std::string> WebSocketPeer::faults() const {
  return impl_->acceptor.faults();
}

} // namespace tellvane::testing::peers
