#pragma once

// The maker's update service: GET "/api/app/latest" answers the release manifest. Tests choose
// what it answers through the control route; every request is recorded under the service
// "update_manifest", so a test can count fetches and read the query each one carried.
//
//   POST   /_sim/update/manifest   {"manifest": <any JSON>}   answered as JSON, object or not
//                                  {"raw": "text"}            answered as written (malformed)
//                                  optional "status": 503     answered with that status
//   DELETE /_sim/update/manifest   back to the default manifest (version 0.0.1)

#include <string>
#include <utility>
#include <vector>

namespace cloudsim {

class Router;
struct SimContext;

inline constexpr const char* kUpdateManifestService = "update_manifest";

void register_update_service(Router& router, SimContext& sim);
// The variable that points the workbench's update check here, so that no test run asks the
// real service.
std::vector<std::pair<std::string, std::string>> update_endpoint_lines(const SimContext& sim);

} // namespace cloudsim
