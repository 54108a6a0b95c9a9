/*
 * Serves the simulator over HTTP and WebSocket on the loopback address with Boost.Beast. Server
 * accepts connections in a loop and hands each to its own detached thread running
 * serve_connection, which reads requests on a kept-alive connection, converts them to HttpRequest
 * and dispatches through Router. Routes match in registration order, and a trailing '*' makes a
 * prefix. Before a handler runs, the service's fault book is consulted for the common fault kinds,
 * and every request outside the "_sim" control service is bracketed by recorder begin and finish.
 * WebSocket upgrades go through BeastWsUpgrade, whose accept moves the socket into a
 * BeastWsConnection, and end the connection afterwards.
 */
#include "cloudsim/server.h"

#include "cloudsim/sim_context.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <thread>

namespace cloudsim {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

namespace {

// ASCII case-insensitive comparison for header names; different lengths fail at once.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

bool path_matches(const std::string& pattern, const std::string& path) {
  if (!pattern.empty() && pattern.back() == '*')
    return path.rfind(pattern.substr(0, pattern.size() - 1), 0) == 0;
  return pattern == path;
}

using BeastRequest = http::request<http::string_body>;

// The target is split at its first '?': "/html/?q=a" gives path "/html/" and query "q=a"; without
// '?' the query is empty. Headers keep their order and duplicates.
HttpRequest convert(const BeastRequest& request) {
  HttpRequest out;
  out.method = std::string(request.method_string());
  out.target = std::string(request.target());
  const auto question = out.target.find('?');
  out.path = out.target.substr(0, question);
  out.query = question == std::string::npos ? "" : out.target.substr(question + 1);
  for (const auto& field : request)
    out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  out.body = request.body();
  return out;
}

template <class Stream>
void write_reply(Stream& stream, const HttpReply& reply, unsigned version, bool keep_alive,
                 beast::error_code& ec) {
  http::response<http::string_body> response{static_cast<http::status>(reply.status), version};
  response.set(http::field::server, "cloudsim");
  if (!reply.content_type.empty()) response.set(http::field::content_type, reply.content_type);
  // set replaces any field of the same name, so a reply header can override the server and content
  // type set above.
  for (const auto& [name, value] : reply.headers)
    response.set(name, value);
  response.keep_alive(keep_alive);
  response.body() = reply.body;
  response.prepare_payload();
  http::write(stream, response, ec);
}

class BeastWsConnection final : public WsConnection {
public:
  explicit BeastWsConnection(tcp::socket socket) : ws_(std::move(socket)) {}

  void accept(const BeastRequest& request) {
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& response) { response.set(http::field::server, "cloudsim"); }));
    // Incoming messages may be up to 64 MiB; larger ones make the read fail.
    ws_.read_message_max(64u << 20);
    ws_.accept(request);
  }

  bool send_binary(std::string_view bytes) override {
    // The delay comes from the slow fault and is paid before every binary frame, so 200 ms delays
    // each audio chunk by that much.
    if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
    beast::error_code ec;
    ws_.binary(true);
    ws_.write(net::buffer(bytes.data(), bytes.size()), ec);
    if (ec) return false;
    // Only successful writes are counted.
    ++frames_sent_;
    return true;
  }

  std::optional<WsMessage> receive() override {
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws_.read(buffer, ec);
    // Any error, the peer's close included, is reported as no message.
    if (ec) return std::nullopt;
    return WsMessage{ws_.got_text(), beast::buffers_to_string(buffer.data())};
  }

  void close() override {
    beast::error_code ec;
    if (ws_.is_open()) ws_.close(websocket::close_code::normal, ec);
  }

  // Shuts the TCP socket down without a close frame, so the client sees the stream end abruptly.
  void drop() override {
    beast::error_code ec;
    auto& socket = beast::get_lowest_layer(ws_);
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }

  void ping() override {
    beast::error_code ec;
    ws_.ping({}, ec);
  }

  // Reads and discards every incoming message until the read fails; Beast answers pings during the
  // read. Returns true when the peer ended before the limit, false when the watchdog cut the
  // socket.
  bool listen_silently(std::chrono::milliseconds limit) override {
    std::mutex mutex;
    std::condition_variable wake;
    bool peer_gone = false;
    bool timed_out = false;
    // A blocking read has no time-out of its own; shutting the socket down from beside it is
    // what ends the read once the limit has passed.
    std::thread watchdog([&] {
      std::unique_lock lock(mutex);
      // The predicate makes the wait end early once the reader reports the peer gone, in which
      // case the watchdog leaves the socket alone.
      if (wake.wait_for(lock, limit, [&] { return peer_gone; })) return;
      timed_out = true;
      beast::error_code ec;
      beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ec);
    });
    beast::error_code ec;
    while (!ec) {
      beast::flat_buffer buffer;
      ws_.read(buffer, ec);
    }
    {
      std::lock_guard lock(mutex);
      // peer_gone is set under the lock before notifying, so the watchdog cannot miss the wake-up
      // and shut a socket whose read already ended.
      peer_gone = true;
    }
    wake.notify_one();
    watchdog.join();
    return !timed_out;
  }

  void set_delay(std::chrono::milliseconds delay) override { delay_ = delay; }
  int frames_sent() const override { return frames_sent_; }

private:
  websocket::stream<tcp::socket> ws_;
  std::chrono::milliseconds delay_{0};
  int frames_sent_ = 0;
};

class BeastWsUpgrade final : public WsUpgrade {
public:
  // Keeps references to the socket and raw request owned by serve_connection, so an upgrade must
  // not outlive that call.
  BeastWsUpgrade(tcp::socket& socket, const BeastRequest& raw, HttpRequest request,
                 std::chrono::milliseconds delay)
      : socket_(socket), raw_(raw), request_(std::move(request)), delay_(delay) {}

  const HttpRequest& request() const override { return request_; }

  void refuse(int status, const Json& body) override {
    beast::error_code ec;
    // The refusal is written with keep-alive off and the socket shut down, so the client gets no
    // WebSocket.
    write_reply(socket_, HttpReply::json(status, body), raw_.version(), false, ec);
    socket_.shutdown(tcp::socket::shutdown_both, ec);
  }

  WsConnection& accept() override {
    // From here the connection owns the socket and lives as long as this upgrade.
    connection_ = std::make_unique<BeastWsConnection>(std::move(socket_));
    connection_->accept(raw_);
    connection_->set_delay(delay_);
    return *connection_;
  }

private:
  tcp::socket& socket_;
  const BeastRequest& raw_;
  HttpRequest request_;
  std::chrono::milliseconds delay_;
  std::unique_ptr<BeastWsConnection> connection_;
};

void serve_connection(tcp::socket socket, const Router& router, SimContext& sim) {
  // The buffer lives across the loop so bytes read past one request carry over into the next.
  beast::flat_buffer buffer;
  while (true) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(512u << 20);
    beast::error_code ec;
    // Bodies up to 512 MiB are accepted; any read error, the peer closing included, ends the
    // connection.
    http::read(socket, buffer, parser, ec);
    if (ec) break;
    BeastRequest raw = parser.release();
    HttpRequest request = convert(raw);

    // Upgrade faults are checked in this order: http_status, timeout, bad_frame, then slow; each
    // take uses up one fault.
    if (websocket::is_upgrade(raw)) {
      const Router::WsRoute* route = router.find_websocket(request.path);
      if (!route) {
        write_reply(socket, HttpReply::json(404, Json{{"error", "no such WebSocket endpoint"}}),
                    raw.version(), false, ec);
        break;
      }
      // The record is opened before any fault, so even refused or timed-out upgrades appear in the
      // recording.
      const int id = sim.recorder.begin("websocket", route->service, request.method, request.target,
                                        request.headers, request.body);
      if (auto fault = sim.faults.take(route->service, {"http_status"})) {
        const int status = fault->int_param("status", 503);
        sim.recorder.note(id, "status", status);
        BeastWsUpgrade upgrade(socket, raw, request, {});
        upgrade.refuse(status, Json{{"error", fault->string_param("body", "injected failure")}});
        sim.recorder.finish(id);
        break;
      }
      // A timeout sends nothing, sleeps 60 seconds unless set otherwise, then ends the connection.
      if (auto fault = sim.faults.take(route->service, {"timeout"})) {
        sim.recorder.note(id, "outcome", "timeout");
        std::this_thread::sleep_for(std::chrono::seconds(fault->int_param("seconds", 60)));
        sim.recorder.finish(id);
        break;
      }
      if (auto fault = sim.faults.take(route->service, {"bad_frame"})) {
        // Every speech protocol starts with the client's frame, so the broken answer comes
        // where the client expects its first reply.
        BeastWsUpgrade upgrade(socket, raw, request, {});
        try {
          WsConnection& ws = upgrade.accept();
          // The client's first frame is read and ignored; then the fault's bytes, or a short
          // default, are the only reply frame before the socket is dropped, and errors are
          // swallowed so the record still finishes.
          ws.receive();
          ws.send_binary(fault->string_param("bytes", "\x11\xb4"));
          ws.drop();
        } catch (const std::exception&) {
        }
        sim.recorder.note(id, "outcome", "malformed frame");
        sim.recorder.finish(id);
        return;
      }
      // A slow fault turns into a per-frame delay on the accepted connection, 200 ms by default.
      std::chrono::milliseconds delay{0};
      if (auto fault = sim.faults.take(route->service, {"slow"}))
        delay = std::chrono::milliseconds(fault->int_param("delay_ms", 200));
      BeastWsUpgrade upgrade(socket, raw, request, delay);
      try {
        route->handler(upgrade, id);
      } catch (const std::exception& e) {
        std::cerr << "cloudsim: " << route->service << ": " << e.what() << '\n';
        sim.recorder.note(id, "outcome", std::string("simulator error: ") + e.what());
      }
      sim.recorder.finish(id);
      // return rather than break skips the shutdown below, since the socket may now belong to the
      // WebSocket connection.
      return;
    }

    const Router::HttpRoute* route = router.find_http(request.method, request.path);
    HttpReply reply;
    const bool keep_alive = raw.keep_alive();
    if (!route) {
      reply = HttpReply::json(404, Json{{"error", "no such endpoint"}, {"path", request.path}});
    } else if (route->service == "_sim") {
      reply = route->handler(request, 0);
    } else {
      const int id = sim.recorder.begin("http", route->service, request.method, request.target,
                                        request.headers, request.body);
      // A timeout is checked before the simulated latency, a drop after it; both break without
      // writing a reply, so the client sees the connection close.
      if (auto fault = sim.faults.take(route->service, {"timeout"})) {
        sim.recorder.note(id, "outcome", "timeout");
        std::this_thread::sleep_for(std::chrono::seconds(fault->int_param("seconds", 60)));
        sim.recorder.finish(id);
        break;
      }
      sim.latency.pause(route->service);
      if (sim.faults.take(route->service, {"drop"})) {
        sim.recorder.note(id, "outcome", "dropped");
        sim.recorder.finish(id);
        break;
      }
      // slow only delays; the request then goes on to the faults below or the handler.
      if (auto fault = sim.faults.take(route->service, {"slow"}))
        std::this_thread::sleep_for(std::chrono::milliseconds(fault->int_param("delay_ms", 200)));
      // http_status and bad_json replace the handler entirely, so the route's handler never runs
      // for that request.
      if (auto fault = sim.faults.take(route->service, {"http_status"})) {
        reply = HttpReply::json(fault->int_param("status", 503),
                                Json{{"error", fault->string_param("body", "injected failure")}});
      } else if (auto bad = sim.faults.take(route->service, {"bad_json"})) {
        reply.status = bad->int_param("status", 200);
        // The default body is cut-short JSON with status 200 and no content type set.
        reply.body = bad->string_param("body", R"({"id": "cut-short", "data": [{)");
        sim.recorder.note(id, "outcome", "bad_json");
      } else {
        try {
          reply = route->handler(request, id);
        } catch (const std::exception& e) {
          // Handler exceptions become a 500 reply carrying the message.
          reply =
              HttpReply::json(500, Json{{"error", std::string("simulator error: ") + e.what()}});
        }
      }
      sim.recorder.note(id, "status", reply.status);
      sim.recorder.finish(id);
    }
    write_reply(socket, reply, raw.version(), keep_alive, ec);
    // The loop continues only when the write worked and the client asked for keep-alive.
    if (ec || !keep_alive) break;
  }
  beast::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
}

} // namespace

// The first case-insensitive match wins; an absent header gives an empty string, the same as an
// empty value.
std::string HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (iequals(key, name)) return value;
  return {};
}

bool HttpRequest::has_header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (iequals(key, name)) return true;
  return false;
}

HttpReply HttpReply::json(int status, const Json& body) {
  HttpReply reply;
  reply.status = status;
  // Dumped with indent 2 and no ASCII escaping; invalid UTF-8 is replaced instead of throwing.
  reply.body = body.dump(2, ' ', false, Json::error_handler_t::replace);
  return reply;
}

void Router::http(std::string method, std::string path, std::string service, HttpHandler handler) {
  // Routes are appended, and find_http returns the first match in registration order, so an
  // earlier wildcard shadows a later exact path.
  http_.push_back({std::move(method), std::move(path), std::move(service), std::move(handler)});
}

void Router::websocket(std::string path, std::string service, WsHandler handler) {
  websocket_.push_back({std::move(path), std::move(service), std::move(handler)});
}

const Router::HttpRoute* Router::find_http(const std::string& method,
                                           const std::string& path) const {
  for (const auto& route : http_)
    if (route.method == method && path_matches(route.path, path)) return &route;
  return nullptr;
}

const Router::WsRoute* Router::find_websocket(const std::string& path) const {
  for (const auto& route : websocket_)
    if (path_matches(route.path, path)) return &route;
  return nullptr;
}

struct Server::Impl {
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
};

Server::Server() : impl_(std::make_unique<Impl>()) {}
Server::~Server() = default;

// Listens on the loopback address only; port 0 lets the system pick a free port, which is
// returned.
int Server::bind(int port) {
  const tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"),
                               static_cast<unsigned short>(port));
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(net::socket_base::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen(net::socket_base::max_listen_connections);
  return impl_->acceptor.local_endpoint().port();
}

void Server::run(const Router& router, SimContext& sim) {
  while (true) {
    beast::error_code ec;
    tcp::socket socket(impl_->ioc);
    impl_->acceptor.accept(socket, ec);
    // Accept errors are retried after 10 ms instead of ending the loop.
    if (ec) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    // Each connection runs on a detached thread holding router and sim by reference, so both must
    // outlive every connection.
    std::thread([s = std::move(socket), &router, &sim]() mutable {
      serve_connection(std::move(s), router, sim);
    }).detach();
  }
}

} // namespace cloudsim
