#pragma once

// Faults injected on demand through POST /_sim/faults. A fault names the service it hits ("*"
// for any), its kind and parameters, and how many times it applies ("times", default 1). It is
// used up when it takes effect, not when it is merely looked at, so a fault for round 3 waits
// for a session that reaches round 3.
//
// Kinds understood by every service (taken by the router before the service sees a request):
//   http_status  {"status": 503, "body": "..."}   answer with that status (a refused handshake
//                                                   for WebSocket services)
//   timeout      {"seconds": 60}                   hold the request unanswered, then hang up
//   slow         {"delay_ms": 200}                 delay every reply (each frame on WebSockets)
// Kinds of plain HTTP services:
//   drop         {}                                hang up without answering
//   bad_json     {"status": 200, "body": "..."}    answer a body that is not JSON (cut short)
// Kind of every WebSocket service:
//   bad_frame    {"bytes": "..."}                  answer the client's first frame with bytes
//                                                   that are no frame of the protocol, then hang up
// Kinds of the speech WebSockets:
//   drop         {"round": K, "after_chunks": 1}   cut the connection in round K after that many
//                {"round": K, "at": "before_round"} audio chunks, between round K−1 and round K,
//                {"after_frames": N}               or after N frames on the connection
//   error_frame  {"message": "...", "code": 50000000, "round": K}
//                                                   send an error frame (at round K, else right
//                                                   after the session starts)
//   round_error  {"round": K}                      end round K with "is_error": true
//   stall        {"round": K, "seconds": 30}       stop reading and writing, then hang up
//   mute         {"round": K, "seconds": 30}       send nothing more but answer the client's
//                                                   pings until it hangs up, or hang up after
//                                                   that long
// Kinds of the key checks (the DeepSeek balance, the GPT-Image-2 model lists, Doubao search):
//   key_rejected {"key": "..."}                    answer the service's 401 for that key (any
//                                                   key without "key"), as for a wrong key
//   no_balance   {}                                DeepSeek balance: is_available false, 0.00;
//                                                   Tavily search: 432, the plan's limit
// Kinds of recorded-audio recognition: asr_status, asr_pending, asr_empty (asr_service.h).
// Kinds of the search services: search_error, bad_body (search_service.h).
// Kinds of the GPT-Image-2 services: apiyi_quota, apiyi_reject_size (apiyi_service.h), ssy_task
// (ssy_service.h).

#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace cloudsim {

using Json = nlohmann::ordered_json;

struct Fault {
  int id = 0;
  std::string service; // "*" for any
  std::string kind;
  Json params = Json::object();
  int remaining = 1;

  int int_param(const std::string& key, int fallback) const;
  std::string string_param(const std::string& key, const std::string& fallback) const;
  bool has(const std::string& key) const { return params.contains(key); }
};

class FaultBook {
public:
  // Adds one fault from its JSON form; throws std::invalid_argument on a malformed one.
  int add(const Json& description);
  // Uses up one application of the first fault of `service` with one of `kinds` that `match`
  // accepts.
  std::optional<Fault> take(const std::string& service, const std::vector<std::string>& kinds,
                            const std::function<bool(const Fault&)>& match = {});
  // Uses up a key_rejected fault of `service` that names the key of this Authorization header
  // (or names none): the service then answers as it does for a wrong key.
  bool rejects_key(const std::string& service, const std::string& authorization);
  Json list() const;
  void clear();

private:
  mutable std::mutex mutex_;
  int next_id_ = 1;
  std::vector<Fault> faults_;
};

} // namespace cloudsim
