#include "storage/env_store.h"
#include "storage/templates.h"
#include "support/console.h"
#include "support/files.h"
#include "workbench/entry_page.h"
#include "workbench/http_util.h"
#include "workbench/routes/routes.h"
#include "workbench/security.h"
#include "workbench/static_files.h"

#include <pthread.h>
#include <thread>

namespace tellvane::workbench {

void entry_page(RouteCall& call) {
  // Channel folders added or removed in the file manager show without a restart, as on the
  // channel list.
  templates::reload_templates();
  Json page_data = Json::object();
  // The workbench shows its list and its first-run guide with the page, without a round trip
  // first.
  if (call.req.path == "/") {
    page_data["projects"] = call.state.project_list();
    page_data["settingsStatus"] = env_store::secret_status(call.state.paths.env_file());
  }
  call.res.status = 200;
  // Boot data follows channel and settings changes; a cached page would not.
  call.res.set_header("Cache-Control", "no-store");
  call.res.set_content(
      render_entry_page(call.state.paths.static_dir, call.state.version, page_data),
      "text/html; charset=utf-8");
}

void static_file(RouteCall& call) {
  auto& request = const_cast<httplib::Request&>(call.req);
  // The application's files are answered whole; the server library's own range handling reads
  // past the end of the body for a range beyond it.
  request.ranges.clear();
  auto file = confined_file(call.state.paths.static_dir, call.param("file"));
  if (!file) throw HttpError(ErrorKind::not_found, reason_phrase(404));
  auto content = files::read_text(*file);
  if (!content) throw HttpError(ErrorKind::not_found, reason_phrase(404));
  call.res.status = 200;
  call.res.set_header("X-Content-Type-Options", "nosniff");
  call.res.set_content(std::move(*content), content_type_for(*file));
}

void ping(RouteCall& call) {
  Json body{{"app", "Tellvane"}, {"service", "video-maker"}};
  if (call.state.version) body["version"] = *call.state.version;
  send_json(call.res, 200, body);
}

void shutdown(RouteCall& call) {
  if (!is_loopback_peer(call.req.remote_addr)) throw HttpError(ErrorKind::forbidden, "forbidden");
  std::function<void()> hook;
  {
    std::lock_guard lock(call.state.hook_mutex);
    hook = call.state.shutdown_hook;
  }
  if (!hook) throw HttpError(ErrorKind::unavailable, "shutdown hook not ready");
  console::print("[shutdown] graceful exit requested by local installer");
  std::thread([hook] {
    pthread_setname_np(pthread_self(), "api-shutdown");
    hook();
  }).detach();
  send_json(call.res, 200, Json{{"ok", "shutting_down"}});
}

} // namespace tellvane::workbench
