/*
 * Keeps the queue of injected faults that the services consult. add checks a JSON description and
 * appends it with a fresh id. take hands out the first matching fault and counts one use of it,
 * and list and clear serve the control routes. The queue and the id counter are only touched under
 * one mutex, so handlers on different threads can add and take at the same time. Faults are
 * matched in the order they were added, so an earlier fault shadows a later one of the same
 * service and kind.
 */
#include "cloudsim/faults.h"

#include <algorithm>
#include <set>
#include <stdexcept>

namespace cloudsim {

namespace {
// The kinds a description may name; add refuses any other, and a missing kind is refused as well.
const std::set<std::string> kKinds = {
    "http_status",       "timeout",      "slow",         "drop",        "error_frame",
    "round_error",       "stall",        "asr_status",   "asr_pending", "asr_empty",
    "asr_url_only",      "image_error",  "search_error", "bad_body",    "apiyi_quota",
    "apiyi_reject_size", "ssy_task",     "bad_frame",    "bad_json",    "mute",
    "unknown_event",     "key_rejected", "no_balance",   "mishear"};
}

// Falls back when the key is absent or holds anything but an integer, so {"status": "503"} yields
// the fallback, not 503.
int Fault::int_param(const std::string& key, int fallback) const {
  if (params.contains(key) && params[key].is_number_integer()) return params[key].get<int>();
  return fallback;
}

std::string Fault::string_param(const std::string& key, const std::string& fallback) const {
  if (params.contains(key) && params[key].is_string()) return params[key].get<std::string>();
  return fallback;
}

// Everything except service, kind and times becomes a parameter: {"kind": "slow", "delay_ms": 200,
// "times": 2} stores params {"delay_ms": 200} with remaining 2. The checks run before the lock,
// and an id is drawn only once the fault is accepted, so a refused description uses up no id.
int FaultBook::add(const Json& description) {
  if (!description.is_object()) throw std::invalid_argument("a fault is a JSON object");
  Fault fault;
  fault.service = description.value("service", std::string("*"));
  fault.kind = description.value("kind", std::string());
  if (!kKinds.count(fault.kind)) throw std::invalid_argument("unknown fault kind: " + fault.kind);
  fault.remaining = description.value("times", 1);
  if (fault.remaining < 1) throw std::invalid_argument("times must be at least 1");
  for (const auto& [key, value] : description.items())
    if (key != "service" && key != "kind" && key != "times") fault.params[key] = value;
  std::lock_guard lock(mutex_);
  fault.id = next_id_++;
  faults_.push_back(fault);
  return fault.id;
}

// A fault with times 2 is returned by two calls and then erased. The caller gets a copy made
// before the decrement. A fault whose service is "*" matches any service, and an empty match
// accepts every candidate.
std::optional<Fault> FaultBook::take(const std::string& service,
                                     const std::vector<std::string>& kinds,
                                     const std::function<bool(const Fault&)>& match) {
  std::lock_guard lock(mutex_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->service != "*" && it->service != service) continue;
    if (std::find(kinds.begin(), kinds.end(), it->kind) == kinds.end()) continue;
    if (match && !match(*it)) continue;
    Fault taken = *it;
    // The function returns right after the erase, so the erased iterator is never advanced.
    if (--it->remaining <= 0) faults_.erase(it);
    return taken;
  }
  return std::nullopt;
}

bool FaultBook::rejects_key(const std::string& service, const std::string& authorization) {
  // A header without the "Bearer " prefix yields no key. A fault that names no key matches any
  // header.
  const std::string key = authorization.rfind("Bearer ", 0) == 0 ? authorization.substr(7) : "";
  return take(service, {"key_rejected"},
              [&](const Fault& f) { return !f.has("key") || f.string_param("key", "") == key; })
      .has_value();
}

// Reports times as what is left: a fault added with times 3 and taken once lists times 2.
Json FaultBook::list() const {
  std::lock_guard lock(mutex_);
  Json out = Json::array();
  for (const auto& f : faults_)
    out.push_back(Json{{"id", f.id},
                       {"service", f.service},
                       {"kind", f.kind},
                       {"params", f.params},
                       {"times", f.remaining}});
  return out;
}

void FaultBook::clear() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

} // namespace cloudsim
