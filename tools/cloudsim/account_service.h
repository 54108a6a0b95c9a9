#pragma once

// The maker's cloud account service: device pairing and configuration revisions. Every request
// is recorded under the service "account" (bearer tokens as fingerprints), so the usual faults
// (http_status 503 for an outage, timeout) apply to it.
//
//   POST /api/device-login/start  {"device_name"}  → device_code, user_code, a confirm_url on
//                                                    another host, expires_in, interval
//   POST /api/device-login/poll   {"device_code"}  → {"status": "pending" | "expired" |
//                                                    "confirmed" (+ token, user)}
//   GET  /api/config/status, POST /api/config/sync-enabled, POST /api/config/push,
//   GET  /api/config/pull[?revision=N]            (Authorization: Bearer <token>)
//
// A push whose base_revision is not the cloud's current revision is refused with 409 and the
// code "config_conflict"; a push before the user allowed sync, with 403 "sync_disabled". What a
// push sends as "env" is answered by a pull as "env_safe".
//
// Control routes:
//   POST   /_sim/account/confirm  {"user_code", "user": {...}?}  the user confirms in the browser
//   POST   /_sim/account/expire   {"user_code"}                  the code runs out
//   POST   /_sim/account/revision {"token", "files": {...}}      another computer pushes
//   GET    /_sim/account                                         pairings, tokens, revisions
//   DELETE /_sim/account                                         forget everything

#include <string>
#include <utility>
#include <vector>

namespace cloudsim {

class Router;
struct SimContext;

inline constexpr const char* kAccountService = "account";

void register_account_service(Router& router, SimContext& sim);

// TLVN_CLOUD_BASE_URL pointing at the simulator.
std::vector<std::pair<std::string, std::string>> account_endpoint_lines(const SimContext& sim);

} // namespace cloudsim
