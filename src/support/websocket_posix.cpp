/*
 * Opens and drives a WebSocket over Boost.Asio and Beast: WebSocket::open chooses a plain TCP or a
 * TLS StreamImpl, whose open() resolves the host, connects, runs the TLS handshake with the server
 * name checked, then performs the upgrade. Each step is started asynchronously and pump() runs the
 * Impl's own io_context until that step's handler sets its flag. One steady_timer bounds the
 * resolve and later each read's message wait. open_ gates write and read; closed_ makes close()
 * run once.
 */
#include "support/app_paths.h"
#include "support/websocket.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdint>
#include <fmt/format.h>
#include <openssl/ssl.h>

namespace tellvane::ws {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

namespace {

// Maps Beast and Asio codes to the shared texts: time-out, closure by the peer, an oversized
// message, a dropped connection, and a general failure carrying the library's message.
std::string describe(const beast::error_code& ec) {
  if (ec == beast::error::timeout) return "WebSocket 连接超时（对端无响应）";
  if (ec == websocket::error::closed) return "WebSocket 连接已被对端关闭";
  if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow)
    return "WebSocket 消息超过大小上限";
  if (ec == net::error::eof || ec == net::error::connection_reset ||
      ec == ssl::error::stream_truncated)
    return fmt::format("WebSocket 连接中断（{}）", ec.message());
  return fmt::format("WebSocket 连接失败：{}", ec.message());
}

// IPv6 hosts get their brackets back and the scheme's default port is left out: secure "::1" on
// 443 gives "[::1]", on 8443 "[::1]:8443".
std::string host_header(const WebSocketUrl& url) {
  const bool v6 = url.host.find(':') != std::string::npos;
  std::string host = v6 ? "[" + url.host + "]" : url.host;
  const bool default_port = (url.secure && url.port == "443") || (!url.secure && url.port == "80");
  return default_port ? host : host + ":" + url.port;
}

} // namespace

// The connection behind the handle, over a plain or a TLS stream. Every operation is started
// asynchronously and the connection's own loop is run until that one operation has finished,
// which gives blocking calls that still honour the stream's time-outs and keep-alive pings.
struct WebSocket::Impl {
  virtual ~Impl() = default;
  virtual void write(std::string_view bytes, bool binary) = 0;
  virtual WebSocketMessage read() = 0;
  virtual void close() noexcept = 0;
};

namespace {

template <class NextLayer> class StreamImpl : public WebSocket::Impl {
public:
  template <class... Args>
  StreamImpl(const WebSocketOptions& options, Args&&... args)
      : options_(options), resolver_(ioc_), deadline_(ioc_),
        ws_(ioc_, std::forward<Args>(args)...) {}

  // Closing here covers handles dropped without close() and an open() that threw; closed_ makes it
  // a no-op after an explicit close.
  ~StreamImpl() override { close(); }

  void open(const WebSocketUrl& url) {
    tcp::resolver::results_type endpoints;
    {
      bool done = false;
      beast::error_code ec;
      deadline_.expires_after(options_.open_timeout);
      // The resolver has no time-out of its own: the timer cancels it, which ends the resolve with
      // operation_aborted. A timer cancelled once the resolve is done reports an error and does
      // nothing.
      deadline_.async_wait([this](const beast::error_code& e) {
        if (!e) resolver_.cancel();
      });
      resolver_.async_resolve(url.host, url.port,
                              [&](const beast::error_code& e, tcp::resolver::results_type results) {
                                ec = e;
                                endpoints = std::move(results);
                                done = true;
                              });
      pump(done);
      deadline_.cancel();
      if (ec == net::error::operation_aborted)
        throw WebSocketError(fmt::format("WebSocket 连接超时：解析 {} 无响应", url.host));
      if (ec) throw WebSocketError(fmt::format("无法解析主机 {}：{}", url.host, ec.message()));
    }

    auto& tcp_layer = beast::get_lowest_layer(ws_);
    // The tcp_stream's expiry bounds both the connect and the TLS handshake, and reports
    // beast::error::timeout when it fires.
    tcp_layer.expires_after(options_.open_timeout);
    run(
        [&](auto handler) {
          tcp_layer.async_connect(endpoints, [handler](const beast::error_code& e,
                                                       const auto&) mutable { handler(e); });
        },
        "connect");

    if constexpr (!std::is_same_v<NextLayer, beast::tcp_stream>) {
      auto& tls = ws_.next_layer();
      // Server name indication; the same host name is what the certificate is checked against
      // next.
      if (!SSL_set_tlsext_host_name(tls.native_handle(), url.host.c_str()))
        throw WebSocketError("无法设置 TLS 服务器名称");
      tls.set_verify_mode(ssl::verify_peer);
      tls.set_verify_callback(ssl::host_name_verification(url.host));
      run([&](auto handler) { tls.async_handshake(ssl::stream_base::client, handler); }, "tls");
    }

    // From here the websocket stream's own timeouts apply, so the TCP layer's expiry is switched
    // off.
    tcp_layer.expires_never();
    websocket::stream_base::timeout timeouts;
    timeouts.handshake_timeout = options_.open_timeout;
    timeouts.idle_timeout = options_.keep_alive;
    timeouts.keep_alive_pings = true;
    ws_.set_option(timeouts);
    // User-Agent is set before the caller's headers and set() replaces a field, so a caller's
    // User-Agent wins.
    ws_.set_option(websocket::stream_base::decorator(
        [headers = options_.headers](websocket::request_type& request) {
          request.set(http::field::user_agent, "Tellvane");
          for (const auto& [name, value] : headers)
            request.set(name, value);
        }));
    // A larger message fails the read with message_too_big, which describe() reports as over the
    // size limit.
    ws_.read_message_max(options_.max_message_size);

    websocket::response_type response;
    bool done = false;
    beast::error_code ec;
    ws_.async_handshake(response, host_header(url), url.target, [&](const beast::error_code& e) {
      ec = e;
      done = true;
    });
    pump(done);
    // upgrade_declined means the server answered with a plain HTTP response; its status and body
    // go into the exception.
    if (ec == websocket::error::upgrade_declined)
      throw WebSocketHandshakeRefused(static_cast<int>(response.result_int()), response.body());
    if (ec) throw WebSocketError(describe(ec));
    open_ = true;
  }

  void write(std::string_view bytes, bool binary) override {
    if (!open_) throw WebSocketError("WebSocket 连接已关闭");
    // The flag sets the frame type of the message written next.
    ws_.binary(binary);
    run([&](auto handler) {
      ws_.async_write(net::buffer(bytes.data(), bytes.size()),
                      [handler](const beast::error_code& e, std::size_t) mutable { handler(e); });
    });
  }

  WebSocketMessage read() override {
    if (!open_) throw WebSocketError("WebSocket 连接已关闭");
    beast::flat_buffer buffer;
    // The stream's idle timeout cannot bound this wait: every byte read restarts it, the pong
    // to our own ping included, so a service that answers pings and never sends its next frame
    // would keep us here for good.
    const std::uint64_t turn = ++read_turn_;
    message_wait_expired_ = false;
    deadline_.expires_after(options_.message_wait);
    deadline_.async_wait([this, turn](const beast::error_code& e) {
      // A wait that expired just as its read finished must not cut a later one.
      if (e || turn != read_turn_) return;
      message_wait_expired_ = true;
      // Cancelling the socket aborts async_read; the flag makes that error read as a time-out
      // rather than an abort.
      beast::get_lowest_layer(ws_).cancel();
    });
    bool done = false;
    beast::error_code ec;
    ws_.async_read(buffer, [&](const beast::error_code& e, std::size_t) {
      ec = e;
      done = true;
    });
    try {
      pump(done);
    } catch (...) {
      // Advancing the turn on every way out keeps this read's timer, if still pending, from
      // cancelling the next read.
      ++read_turn_;
      throw;
    }
    ++read_turn_;
    deadline_.cancel();
    if (ec) {
      // Any read failure leaves the stream unusable, so later calls throw at the open_ check.
      open_ = false;
      throw WebSocketError(describe(message_wait_expired_ ? beast::error::timeout : ec));
    }
    WebSocketMessage message;
    // got_text() tells the frame type of the message just read.
    message.kind = ws_.got_text() ? WebSocketMessage::Kind::text : WebSocketMessage::Kind::binary;
    message.data = beast::buffers_to_string(buffer.data());
    return message;
  }

  void close() noexcept override {
    if (closed_) return;
    closed_ = true;
    try {
      if (open_ && ws_.is_open()) {
        // The closing handshake gets close_timeout, with the idle time-out and pings off so they
        // cannot fail it first.
        websocket::stream_base::timeout timeouts;
        timeouts.handshake_timeout = options_.close_timeout;
        timeouts.idle_timeout = websocket::stream_base::none();
        timeouts.keep_alive_pings = false;
        ws_.set_option(timeouts);
        bool done = false;
        ws_.async_close(websocket::close_code::normal,
                        [&](const beast::error_code&) { done = true; });
        pump(done);
      }
    } catch (...) {
      // Closing is best effort: the attempt is over either way.
    }
    open_ = false;
    beast::error_code ignored;
    // The socket is closed whether the handshake ran, failed or was skipped; its error is ignored.
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

private:
  // Runs the loop until `done` is set by the operation's handler. Handlers of earlier
  // operations that were cancelled may run here too; they only touch members.
  void pump(bool& done) {
    // run_one() returns 0 once the context has stopped for lack of work; restart() lets this pump
    // run it again.
    ioc_.restart();
    // run_one() returning 0 with done unset means no handler is left to set it, which is the error
    // thrown next.
    while (!done && ioc_.run_one() > 0) {
    }
    if (!done) throw WebSocketError("WebSocket 内部事件循环意外停止");
  }

  // start receives a handler taking only the error code; stage picks the text for a connect
  // time-out or a TLS failure.
  template <class Start> void run(Start&& start, std::string_view stage = {}) {
    bool done = false;
    beast::error_code ec;
    start([&](const beast::error_code& e) {
      ec = e;
      done = true;
    });
    pump(done);
    if (ec) {
      open_ = false;
      if (stage == "connect" && ec == beast::error::timeout)
        throw WebSocketError("WebSocket 连接超时：TCP 连接无响应");
      if (stage == "tls") throw WebSocketError(fmt::format("TLS 握手失败：{}", ec.message()));
      throw WebSocketError(describe(ec));
    }
  }

  WebSocketOptions options_;
  // ioc_ is declared before resolver_, deadline_ and ws_, which are built on it; members are
  // initialised in declaration order.
  net::io_context ioc_;
  tcp::resolver resolver_;
  net::steady_timer deadline_;
  websocket::stream<NextLayer> ws_;
  bool open_ = false;
  bool closed_ = false;
  bool message_wait_expired_ = false;
  std::uint64_t read_turn_ = 0;
};

// A TLS client context that refuses SSL 2 and 3 and TLS 1.0 and 1.1, and verifies the peer.
std::unique_ptr<ssl::context> make_tls_context() {
  auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
  context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                       ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  // The bundle shipped beside the program wins; without it the system's trust store serves.
  boost::system::error_code ec;
  const auto bundle = app_paths::find_resource("cacert.pem");
  // A bundle that is missing or fails to load falls back to the system's default verify paths.
  if (bundle) context->load_verify_file(bundle->string(), ec);
  if (!bundle || ec) context->set_default_verify_paths();
  context->set_verify_mode(ssl::verify_peer);
  return context;
}

// Keeps the TLS context alive as long as the stream that uses it.
class TlsImpl {
public:
  std::unique_ptr<ssl::context> context = make_tls_context();
};

// TlsImpl is listed first, so its context is built before the stream that is given a reference to
// it and destroyed after it.
class SecureStreamImpl : private TlsImpl, public StreamImpl<beast::ssl_stream<beast::tcp_stream>> {
public:
  explicit SecureStreamImpl(const WebSocketOptions& options)
      : TlsImpl(), StreamImpl<beast::ssl_stream<beast::tcp_stream>>(options, *TlsImpl::context) {}
};

} // namespace

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::~WebSocket() = default;

std::unique_ptr<WebSocket> WebSocket::open(const WebSocketUrl& url,
                                           const WebSocketOptions& options) {
  if (url.secure) {
    auto impl = std::make_unique<SecureStreamImpl>(options);
    // If open() throws, impl is destroyed here and its destructor closes the socket.
    impl->open(url);
    return std::unique_ptr<WebSocket>(new WebSocket(std::move(impl)));
  }
  auto impl = std::make_unique<StreamImpl<beast::tcp_stream>>(options);
  impl->open(url);
  return std::unique_ptr<WebSocket>(new WebSocket(std::move(impl)));
}

void WebSocket::send_binary(std::string_view bytes) {
  impl_->write(bytes, true);
}
void WebSocket::send_text(std::string_view text) {
  impl_->write(text, false);
}
WebSocketMessage WebSocket::receive() {
  return impl_->read();
}
void WebSocket::close() noexcept {
  impl_->close();
}

} // namespace tellvane::ws
