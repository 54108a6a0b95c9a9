#pragma once

// What every benchmark program measures with: wall-clock milliseconds, the median and other
// percentiles of repeated runs, and a free loopback port for the servers it starts.

#include "support/net.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

namespace tellvane::bench {

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The value below which the fraction `p` of the samples lie; 0 without samples.
inline double percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(samples.size()));
  return samples[std::min(samples.size() - 1, index)];
}

inline double median(std::vector<double> samples) {
  return percentile(std::move(samples), 0.5);
}

// The first free port from `first` on. Each program scans its own range so that two servers
// started one after the other never race for the same port before the first has bound it.
inline int free_port(int first) {
  for (int port = first; port < first + 1000; ++port)
    if (net::port_is_free("127.0.0.1", port)) return port;
  return 0;
}

} // namespace tellvane::bench
