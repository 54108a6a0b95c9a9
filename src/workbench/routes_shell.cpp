#include "support/console.h"
#include "support/files.h"
#include "workbench/entry_page.h"
#include "workbench/http_util.h"
#include "workbench/routes.h"
#include "workbench/security.h"
#include "workbench/static_files.h"

#include <pthread.h>
#include <thread>

namespace tellvane::workbench {

namespace {

// The addresses the browser application handles itself; /keys and /changelog are older
// addresses it forwards.
constexpr const char* kEntryPatterns[] = {
    "/",         "/content", "/production", "/results",          "/releases",
    "/config",   "/whats-new", "/keys",     "/changelog",        R"(/projects/-?\d+)",
    R"(/projects/-?\d+/.+)",
};

} // namespace

void register_shell_routes(httplib::Server& server, AppState& state) {
  for (const char* pattern : kEntryPatterns)
    server.Get(pattern, [&state](const httplib::Request&, httplib::Response& res) {
      res.status = 200;
      // Boot data follows channel and settings changes; a cached page would not.
      res.set_header("Cache-Control", "no-store");
      res.set_content(render_entry_page(state.paths.static_dir, state.version), "text/html; charset=utf-8");
    });

  server.Get(R"(/static/(.*))", [&state](const httplib::Request& req, httplib::Response& res) {
    auto file = confined_file(state.paths.static_dir, req.matches[1].str());
    if (!file)
      throw HttpError(404, reason_phrase(404));
    auto content = files::read_text(*file);
    if (!content)
      throw HttpError(404, reason_phrase(404));
    res.status = 200;
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_content(std::move(*content), content_type_for(*file));
  });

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
