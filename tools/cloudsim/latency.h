#pragma once

// Service time added to every reply, so that a whole production against the simulator takes
// the shape it takes against the real services: a chat completion is slow, a recognition query
// quick, images arrive long after they are asked for. Delays are per service:
//   HTTP services     before each reply
//   "podcast"         before each round is spoken
//   "seedtts"         before each synthesis
// Set with `--latency realistic` or POST /_sim/latency, either {"preset": "realistic"} or
// {"delays_ms": {"chat": 6000, …}}; GET lists the table, DELETE empties it. Unlike faults,
// delays are never used up.

#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

namespace cloudsim {

using Json = nlohmann::ordered_json;

class Latency {
public:
  // Replaces the table; throws std::invalid_argument on an unknown preset or a delay that is
  // not a non-negative whole number of milliseconds, leaving the table as it was.
  void set(const Json& description);
  std::chrono::milliseconds of(const std::string& service) const;
  // Waits out the delay of `service`, if it has one.
  void pause(const std::string& service) const;
  Json list() const;
  void clear();

private:
  mutable std::mutex mutex_;
  std::map<std::string, int> delays_ms_;
};

} // namespace cloudsim
