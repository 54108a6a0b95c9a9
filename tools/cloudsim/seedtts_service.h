#pragma once

// The Volcengine seed-tts unidirectional streaming synthesis over its WebSocket: handshake
// header checks (the podcast-only resource is refused with 403), one request frame per
// connection, real speech streamed back as audio frames, and the speech faults of the fault
// book aimed at the k-th request since the recording was last cleared:
//   drop         {"request": k, "after_chunks": N}   cut the stream after N audio frames
//   error_frame  {"request": k, "message": "...", "code": 50000000,
//                 "event": "session_failed"}         an error frame, or a SessionFailed event
//   mute         {"request": k, "seconds": 30}       no frame at all, pings answered
// Without "request" a fault hits the next request. Every connection's record carries the
// request number, the text, "audio_ms" of the speech sent, "started_at"/"finished_at" and the
// outcome.

#include <string>
#include <utility>
#include <vector>

namespace cloudsim {

class Router;
struct SimContext;

inline constexpr const char* kSeedTtsPath = "/api/v3/tts/unidirectional/stream";
inline constexpr const char* kSeedTtsService = "seedtts";

void register_seedtts_service(Router& router, SimContext& sim);

// The NAME=value lines that point Tellvane at this service.
std::vector<std::pair<std::string, std::string>> seedtts_endpoint_lines(const SimContext& sim);

} // namespace cloudsim
