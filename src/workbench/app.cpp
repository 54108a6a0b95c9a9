#include "workbench/app.h"

#include "support/app_paths.h"
#include "support/console.h"
#include "support/files.h"
#include "support/json_file.h"
#include "support/logging.h"
#include "support/text.h"
#include "workbench/security.h"

#include <httplib.h>
#include <mutex>
#include <pthread.h>
#include <thread>

namespace tellvane::workbench {

namespace {

constexpr std::size_t kWorkerThreads = 8;
constexpr std::size_t kMaxJsonBody = 8 * 1024 * 1024;

void send_json(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(json_file::dump(body, -1), "application/json");
}

void send_error(httplib::Response& res, int status, const Json& detail) {
  send_json(res, status, Json{{"detail", detail}});
}

std::string reason_phrase(int status) {
  switch (status) {
  case 400: return "Bad Request";
  case 401: return "Unauthorized";
  case 403: return "Forbidden";
  case 404: return "Not Found";
  case 405: return "Method Not Allowed";
  case 409: return "Conflict";
  case 413: return "Payload Too Large";
  case 415: return "Unsupported Media Type";
  case 416: return "Range Not Satisfiable";
  case 422: return "Unprocessable Entity";
  case 500: return "Internal Server Error";
  case 502: return "Bad Gateway";
  case 503: return "Service Unavailable";
  default: return status >= 500 ? "Internal Server Error" : "Bad Request";
  }
}

} // namespace

std::optional<std::string> app_version() {
  const auto file = app_paths::is_packaged() ? app_paths::bundle_root() / "VERSION"
                                             : app_paths::source_root() / "installer" / "VERSION";
  auto content = files::read_text(file);
  if (!content)
    return std::nullopt;
  std::string version = text::strip(*content);
  if (version.empty() || version == "0.0.0-dev")
    return std::nullopt;
  return version;
}

struct App::Impl {
  httplib::Server server;
  int port = 0;
  std::mutex hook_mutex;
  std::function<void()> shutdown_hook;
  const std::optional<std::string> version = app_version();

  Impl() {
    server.new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
    server.set_payload_max_length(kMaxJsonBody);
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      RequestFacts facts{req.method, req.get_header_value("Host"), req.get_header_value("Origin"),
                         req.get_header_value("Sec-Fetch-Site")};
      if (auto reason = refuse_request(facts, port)) {
        send_error(res, 403, *reason);
        return httplib::Server::HandlerResponse::Handled;
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });
    server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
      if (res.body.empty())
        send_error(res, res.status, reason_phrase(res.status));
    });
    server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
      try {
        std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        logging::get("video_maker.web")->error("unexpected failure: {}", e.what());
      } catch (...) {
      }
      send_error(res, 500, reason_phrase(500));
    });
    add_shell_routes();
  }

  void add_shell_routes() {
    server.Get("/api/ping", [this](const httplib::Request&, httplib::Response& res) {
      Json body{{"app", "Tellvane"}, {"service", "video-maker"}};
      if (version)
        body["version"] = *version;
      send_json(res, 200, body);
    });
    server.Post("/api/shutdown", [this](const httplib::Request& req, httplib::Response& res) {
      if (!is_loopback_peer(req.remote_addr))
        return send_error(res, 403, "forbidden");
      std::function<void()> hook;
      {
        std::lock_guard lock(hook_mutex);
        hook = shutdown_hook;
      }
      if (!hook)
        return send_error(res, 503, "shutdown hook not ready");
      console::print("[shutdown] graceful exit requested by local installer");
      std::thread([hook] {
        pthread_setname_np(pthread_self(), "api-shutdown");
        hook();
      }).detach();
      send_json(res, 200, Json{{"ok", "shutting_down"}});
    });
  }
};

App::App() : impl_(std::make_unique<Impl>()) {}
App::~App() { stop(); }

bool App::bind(const std::string& host, int port) {
  impl_->port = port;
  return impl_->server.bind_to_port(host.c_str(), port);
}

void App::run() { impl_->server.listen_after_bind(); }

void App::stop() { impl_->server.stop(); }

bool App::is_running() const { return impl_->server.is_running(); }

void App::register_shutdown_hook(std::function<void()> hook) {
  std::lock_guard lock(impl_->hook_mutex);
  impl_->shutdown_hook = std::move(hook);
}

} // namespace tellvane::workbench
