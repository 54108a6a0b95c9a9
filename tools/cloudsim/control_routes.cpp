/*
 * Registers the simulator's own control routes under /_sim, all recorded under the "_sim" service.
 * They cover a health check; reading and clearing the request record; listing, adding and clearing
 * faults; reading, setting and clearing latency; and looking up remembered audio by hash. Each
 * handler works directly on the SimContext it captures by reference, so that context must outlive
 * the router.
 */
#include "cloudsim/control_routes.h"

#include "cloudsim/server.h"
#include "cloudsim/sim_context.h"

#include <stdexcept>

namespace cloudsim {

void register_control_routes(Router& router, SimContext& sim) {
  router.http("GET", "/_sim/health", "_sim", [](const HttpRequest&, int) {
    return HttpReply::json(200, Json{{"ok", true}});
  });
  router.http("GET", "/_sim/requests", "_sim", [&sim](const HttpRequest&, int) {
    return HttpReply::json(200, sim.recorder.snapshot());
  });
  router.http("DELETE", "/_sim/requests", "_sim", [&sim](const HttpRequest&, int) {
    sim.recorder.clear();
    return HttpReply::json(200, Json{{"ok", true}});
  });
  router.http("GET", "/_sim/faults", "_sim", [&sim](const HttpRequest&, int) {
    return HttpReply::json(200, Json{{"faults", sim.faults.list()}});
  });
  router.http("DELETE", "/_sim/faults", "_sim", [&sim](const HttpRequest&, int) {
    sim.faults.clear();
    return HttpReply::json(200, Json{{"ok", true}});
  });
  router.http("POST", "/_sim/faults", "_sim", [&sim](const HttpRequest& request, int) {
    const Json body = Json::parse(request.body, nullptr, false);
    if (body.is_discarded()) return HttpReply::json(400, Json{{"error", "body is not JSON"}});
    // An object with "faults" is a batch. Any other JSON value, including an object without that
    // key, is wrapped as a single fault description.
    const Json list =
        body.is_object() && body.contains("faults") ? body["faults"] : Json::array({body});
    if (!list.is_array()) return HttpReply::json(400, Json{{"error", "faults must be a list"}});
    Json ids = Json::array();
    // Descriptions are added one by one. If a later one throws, the earlier ones are already
    // added, but the reply is 400 and carries no ids.
    try {
      for (const auto& description : list)
        ids.push_back(sim.faults.add(description));
    } catch (const std::invalid_argument& e) {
      return HttpReply::json(400, Json{{"error", e.what()}});
    }
    return HttpReply::json(200, Json{{"ids", ids}});
  });
  router.http("GET", "/_sim/latency", "_sim", [&sim](const HttpRequest&, int) {
    return HttpReply::json(200, Json{{"delays_ms", sim.latency.list()}});
  });
  router.http("POST", "/_sim/latency", "_sim", [&sim](const HttpRequest& request, int) {
    const Json body = Json::parse(request.body, nullptr, false);
    if (body.is_discarded()) return HttpReply::json(400, Json{{"error", "body is not JSON"}});
    try {
      // An invalid latency body is reported as 400 through std::invalid_argument. On success the
      // current delays are echoed back.
      sim.latency.set(body);
    } catch (const std::invalid_argument& e) {
      return HttpReply::json(400, Json{{"error", e.what()}});
    }
    return HttpReply::json(200, Json{{"delays_ms", sim.latency.list()}});
  });
  router.http("DELETE", "/_sim/latency", "_sim", [&sim](const HttpRequest&, int) {
    sim.latency.clear();
    return HttpReply::json(200, Json{{"ok", true}});
  });
  router.http("GET", "/_sim/audio/*", "_sim", [&sim](const HttpRequest& request, int) {
    // The hash is everything after the prefix, so /_sim/audio/abc looks up "abc".
    const std::string hash = request.path.substr(std::string("/_sim/audio/").size());
    if (auto record = sim.audio.lookup(hash)) return HttpReply::json(200, *record);
    return HttpReply::json(404, Json{{"error", "unknown audio"}});
  });
}

} // namespace cloudsim
