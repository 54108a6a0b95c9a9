#include "workbench/app.h"

#include "production/concurrency.h"
#include "storage/config.h"
#include "support/app_paths.h"
#include "support/console.h"
#include "support/files.h"
#include "support/logging.h"
#include "support/net.h"
#include "support/text.h"
#include "workbench/http_util.h"
#include "workbench/jobs/batch_runner.h"
#include "workbench/jobs/job_manager.h"
#include "workbench/routes/routes.h"
#include "workbench/security.h"
#include "workbench/worker_pool.h"

#include <httplib.h>

namespace tellvane::workbench {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kWarmWorkers = 8;
// Far above what one person's tabs hold open; beyond it connections wait for a free worker.
constexpr std::size_t kMaxWorkers = 256;

void refuse(httplib::Response& res, const HttpError& refusal) {
  send_error(res, http_status(refusal.kind()), refusal.detail());
  // The unread body must not be taken for the next request on this connection.
  res.set_header("Connection", "close");
}

} // namespace

std::optional<std::string> app_version() {
  return read_installed_version(installed_version_file());
}

struct App::Impl {
  AppState state;
  httplib::Server server;
  std::intptr_t listening_socket = -1;

  explicit Impl(AppPaths paths) : state(std::move(paths)) {
    server.new_task_queue = [] { return new WorkerPool(kWarmWorkers, kMaxWorkers); };
    // SO_REUSEPORT, the library's default, would let a second workbench bind the same port and
    // the kernel would split the browser's connections between two servers on one database.
    server.set_socket_options([this](auto sock) {
      listening_socket = static_cast<std::intptr_t>(sock);
      net::prepare_server_socket(listening_socket);
    });
    // Also bounds what httplib reads on its own; the checks below answer before reading, with
    // the limit of the route addressed.
    server.set_payload_max_length(UPLOAD_BODY_LIMIT);
    server.set_expect_100_continue_handler([](const httplib::Request& req, httplib::Response& res) {
      if (auto refused = refuse_body(req, body_limit(req.method, req.path))) {
        refuse(res, *refused);
        return res.status;
      }
      return 100;
    });
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      // Sent over loopback, compression only costs: the library compresses every answer anew,
      // and the browser asks for Brotli at its slowest setting (4.6 s for the list of 5,000
      // projects, 0.7 s for the main script; plain, a few milliseconds).
      const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
      RequestFacts facts{req.method, req.get_header_value("Host"), req.get_header_value("Origin"),
                         req.get_header_value("Sec-Fetch-Site")};
      if (auto reason = refuse_request(facts, state.port)) {
        send_error(res, http_status(ErrorKind::forbidden), *reason);
        return httplib::Server::HandlerResponse::Handled;
      }
      if (auto refused = refuse_body(req, body_limit(req.method, req.path))) {
        refuse(res, *refused);
        return httplib::Server::HandlerResponse::Handled;
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });
    server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
      if (res.body.empty()) send_error(res, res.status, reason_phrase(res.status));
    });
    server.set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
          try {
            std::rethrow_exception(ep);
          } catch (const HttpError& e) {
            return send_error(res, http_status(e.kind()), e.detail());
          } catch (const Error& e) {
            // Errors of the layers below carry messages written for the user; a fault of the
            // program itself is logged and answered without its inner details.
            if (e.kind() != ErrorKind::internal)
              return send_error(res, http_status(e.kind()), e.what());
            logging::get("video_maker.web")->error("unexpected failure: {}", e.what());
          } catch (const std::exception& e) {
            logging::get("video_maker.web")->error("unexpected failure: {}", e.what());
          } catch (...) {
          }
          send_error(res, 500, reason_phrase(500));
        });
    register_routes(server, state);
  }
};

App::App(AppPaths paths) : impl_(std::make_unique<Impl>(std::move(paths))) {}
App::~App() {
  stop();
}

bool App::bind(const std::string& host, int port) {
  impl_->state.port = port;
  if (!impl_->server.bind_to_port(host.c_str(), port)) return false;
  net::lengthen_accept_queue(impl_->listening_socket);
  return true;
}

void App::start_up() {
  auto& state = impl_->state;
  state.db.init_db();
  if (int orphans = state.db.mark_orphan_jobs_failed(); orphans > 0)
    console::print("[startup] cleaned " + std::to_string(orphans) +
                   " orphan job(s) left in queued/running state");
  if (int released = production::release_stale_image_slots_on_startup(); released > 0)
    console::print("[startup] released " + std::to_string(released) +
                   " stale image slot(s) from orphan pipeline(s)");
  std::error_code ec;
  fs::create_directories(state.paths.products_dir, ec);
  if (int synced = state.sync_projects_from_disk(); synced > 0)
    console::print("[startup] synced " + std::to_string(synced) +
                   " new project(s) from filesystem");
}

void App::run() {
  // After start_up marked the orphaned jobs failed, a batch interrupted by the end of the last
  // workbench settles the topic that was running and goes on with the rest. Started here rather
  // than in start_up: the launcher sets up its interrupt handling between the two, and a thread
  // made before that would take Ctrl+C and SIGTERM without a handler and end the program.
  impl_->state.batches->start();
  impl_->server.listen_after_bind();
}

void App::stop() {
  impl_->server.stop();
}

bool App::is_running() const {
  return impl_->server.is_running();
}

void App::register_shutdown_hook(std::function<void()> hook) {
  std::lock_guard lock(impl_->state.hook_mutex);
  impl_->state.shutdown_hook = std::move(hook);
}

AppState& App::state() {
  return impl_->state;
}

} // namespace tellvane::workbench
