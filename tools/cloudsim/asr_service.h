#pragma once

// Volcengine recorded-audio recognition ("AUC"): task submission and query, and the one-shot
// flash endpoint. The audio comes as Base64 data in the body (or a URL the simulator fetches).
// Audio this simulator produced itself is "recognised" from its remembered rounds, looked up by
// the SHA-256 of the bytes, so texts and times match what was spoken; any other audio is split
// evenly over its duration as measured by ffprobe. Outcomes travel in the X-Api-Status-Code
// header, as the real service does.
//
// Faults of this service ("service": "asr"):
//   asr_status   {"stage": "submit"|"query"|"flash", "code": "45000030", "message": "..."}
//                 answer that stage with the code (any stage when none is given)
//   asr_pending  {"queries": N}   the next submitted task stays "running" for N queries
//   asr_empty    {}               the next recognition finds no sentences
//   asr_url_only {}               the next submit holds to the documented form, a link only,
//                                 and refuses audio sent as data
//   mishear      {"swap": {"屠呦呦": "涂悠悠"}, "numbers": true}
//                                 the next recognition writes each said text as its swap and
//                                 numbers in digits as Chinese digits ("1969" → "一九六九")

#include <string>
#include <utility>
#include <vector>

namespace cloudsim {

class Router;
struct SimContext;

inline constexpr const char* kAsrService = "asr";
inline constexpr const char* kAsrSubmitPath = "/api/v3/auc/bigmodel/submit";
inline constexpr const char* kAsrQueryPath = "/api/v3/auc/bigmodel/query";
inline constexpr const char* kAsrFlashPath = "/api/v3/auc/bigmodel/recognize/flash";

void register_asr_service(Router& router, SimContext& sim);

std::vector<std::pair<std::string, std::string>> asr_endpoint_lines(const SimContext& sim);

} // namespace cloudsim
