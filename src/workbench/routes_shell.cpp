#include "support/console.h"
#include "workbench/http_util.h"
#include "workbench/routes.h"
#include "workbench/security.h"

#include <pthread.h>
#include <thread>

namespace tellvane::workbench {

void register_shell_routes(httplib::Server& server, AppState& state) {
  server.Get("/api/ping", [&state](const httplib::Request&, httplib::Response& res) {
    Json body{{"app", "Tellvane"}, {"service", "video-maker"}};
    if (state.version)
      body["version"] = *state.version;
    send_json(res, 200, body);
  });

  server.Post("/api/shutdown", [&state](const httplib::Request& req, httplib::Response& res) {
    if (!is_loopback_peer(req.remote_addr))
      throw HttpError(403, "forbidden");
    std::function<void()> hook;
    {
      std::lock_guard lock(state.hook_mutex);
      hook = state.shutdown_hook;
    }
    if (!hook)
      throw HttpError(503, "shutdown hook not ready");
    console::print("[shutdown] graceful exit requested by local installer");
    std::thread([hook] {
      pthread_setname_np(pthread_self(), "api-shutdown");
      hook();
    }).detach();
    send_json(res, 200, Json{{"ok", "shutting_down"}});
  });
}

} // namespace tellvane::workbench
