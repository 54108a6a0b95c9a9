/*
 * Holds the per-service delay table that services wait out before replying. set builds a complete
 * new table from a preset, explicit delays or both, and swaps it in under the mutex, so a rejected
 * description leaves the old table in place. of, pause, list and clear read or empty the table
 * under the same mutex. A service with no entry waits zero.
 */
#include "cloudsim/latency.h"

#include <stdexcept>
#include <thread>

namespace cloudsim {

namespace {

// The real services' proportions, shortened so that a production of ten scenes stays within a
// few minutes: writing a script and drawing a picture take many times longer than a spoken
// round or a recognition query.
Json realistic_delays() {
  return Json{{"chat", 6000},       {"podcast", 1200},    {"seedtts", 1500},
              {"asr", 1500},        {"ark_images", 8000}, {"apiyi_images", 8000},
              {"ssy_submit", 8000}, {"tavily", 1200},     {"doubao_search", 1200},
              {"duckduckgo", 1200}, {"web_pages", 800}};
}

// Each delay must be an integer from 0 to 600000. The value is read as long long first, so a huge
// value is refused before it could wrap when read as int.
std::map<std::string, int> parse_delays(const Json& delays) {
  if (!delays.is_object()) throw std::invalid_argument("delays_ms must be an object");
  std::map<std::string, int> out;
  for (const auto& [service, value] : delays.items()) {
    if (!value.is_number_integer() || value.get<long long>() < 0 ||
        value.get<long long>() > 600'000)
      throw std::invalid_argument("the delay of " + service +
                                  " must be whole milliseconds from 0 to 600000");
    out[service] = value.get<int>();
  }
  return out;
}

} // namespace

void Latency::set(const Json& description) {
  if (!description.is_object()) throw std::invalid_argument("latency is a JSON object");
  std::map<std::string, int> delays;
  // Preset values go in first and delays_ms entries override them: {"preset": "realistic",
  // "delays_ms": {"chat": 0}} keeps the preset but makes chat instant.
  if (description.contains("preset")) {
    if (description["preset"] != "realistic")
      throw std::invalid_argument("unknown latency preset: " + description["preset"].dump());
    delays = parse_delays(realistic_delays());
  }
  if (description.contains("delays_ms"))
    for (const auto& [service, ms] : parse_delays(description["delays_ms"]))
      delays[service] = ms;
  // The lock is taken only for the swap, after every check has passed.
  std::lock_guard lock(mutex_);
  delays_ms_ = std::move(delays);
}

std::chrono::milliseconds Latency::of(const std::string& service) const {
  std::lock_guard lock(mutex_);
  const auto it = delays_ms_.find(service);
  return std::chrono::milliseconds(it == delays_ms_.end() ? 0 : it->second);
}

void Latency::pause(const std::string& service) const {
  // of releases the lock before the sleep, so other threads can read or replace the table while a
  // request waits.
  const auto delay = of(service);
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
}

Json Latency::list() const {
  std::lock_guard lock(mutex_);
  Json out = Json::object();
  for (const auto& [service, ms] : delays_ms_)
    out[service] = ms;
  return out;
}

void Latency::clear() {
  std::lock_guard lock(mutex_);
  delays_ms_.clear();
}

} // namespace cloudsim
