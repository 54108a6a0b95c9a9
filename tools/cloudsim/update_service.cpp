/*
 * Lets tests choose the release manifest and HTTP status that the update check receives. All three
 * handlers share one ManifestState: GET answers it, POST replaces it and DELETE restores the
 * default. The mutex stops a fetch from reading a status and body that are only half replaced.
 */
#include "cloudsim/update_service.h"

#include "cloudsim/server.h"
#include "cloudsim/sim_context.h"

#include <memory>
#include <mutex>

namespace cloudsim {

namespace {

Json default_manifest() {
  return Json{{"version", "0.0.1"},
              {"title", "Tellvane 0.0.1"},
              {"download_url", "https://example.invalid/tellvane-0.0.1"}};
}

struct ManifestState {
  std::mutex mutex;
  int status = 200;
  // The body is stored as text, so GET returns exactly what was set, even when it is not valid
  // JSON.
  std::string body = default_manifest().dump();
};

} // namespace

void register_update_service(Router& router, SimContext& sim) {
  auto state = std::make_shared<ManifestState>();
  router.http("GET", "/api/app/latest", kUpdateManifestService,
              [state, &sim](const HttpRequest&, int id) {
                std::lock_guard lock(state->mutex);
                // Any status other than 200 is noted as "status", even when a manifest body is
                // sent with it.
                sim.recorder.note(id, "outcome", state->status == 200 ? "manifest" : "status");
                HttpReply reply;
                reply.status = state->status;
                reply.body = state->body;
                return reply;
              });
  router.http("POST", "/_sim/update/manifest", "_sim", [state](const HttpRequest& request, int) {
    // With exceptions turned off, bad JSON parses to a discarded value, which fails is_object and
    // gets the 400.
    const Json body = Json::parse(request.body, nullptr, false);
    if (!body.is_object() || (!body.contains("manifest") && !body.contains("raw")))
      return HttpReply::json(400, Json{{"error", "send {\"manifest\": …} or {\"raw\": \"…\"}"}});
    std::lock_guard lock(state->mutex);
    // If "status" is left out, it goes back to 200 rather than keeping an earlier error status.
    state->status = body.value("status", 200);
    // If both keys are sent, "raw" wins.
    state->body = body.contains("raw") ? body["raw"].get<std::string>() : body["manifest"].dump();
    return HttpReply::json(200, Json{{"ok", true}});
  });
  router.http("DELETE", "/_sim/update/manifest", "_sim", [state](const HttpRequest&, int) {
    std::lock_guard lock(state->mutex);
    state->status = 200;
    state->body = default_manifest().dump();
    return HttpReply::json(200, Json{{"ok", true}});
  });
}

std::vector<std::pair<std::string, std::string>> update_endpoint_lines(const SimContext& sim) {
  return {{"VIDEO_MAKER_UPDATE_MANIFEST_URL", sim.http_base() + "/api/app/latest"}};
}

} // namespace cloudsim
