// Cold start of the desktop mode to its first answered ping, beside the bare cost of starting
// the same executable (it prints its help and exits), measured in one run. Also reports the
// resident memory of the idle workbench.

#include "bench_support.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/net.h"
#include "support/process.h"
#include "support/text.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

using namespace tellvane;
namespace fs = std::filesystem;

using namespace tellvane::bench;

namespace {

// While the server is still starting, a refused connection throws; that counts as not yet
// answered. The 1 s timeout bounds each attempt.
bool pinged(int port) {
  try {
    http::Request request;
    request.url = "http://127.0.0.1:" + std::to_string(port) + "/api/ping";
    request.timeout_seconds = 1;
    return http::perform(request).status == 200;
  } catch (const std::exception&) {
    return false;
  }
}

// Reads VmRSS from /proc/<pid>/status; stol stops at the " kB" unit after the number. Returns -1
// when the file or the field is missing.
long resident_kib(pid_t pid) {
  auto status = files::read_text("/proc/" + std::to_string(pid) + "/status");
  if (!status) return -1;
  for (const auto& line : text::split_lines(*status))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(text::strip(line.substr(6)));
  return -1;
}

struct Sample {
  double start_to_ping_ms;
  long rss_kib;
};

// The clock starts before the spawn, so the measured time includes process creation and then polls
// the ping every 200 µs until it is answered.
Sample start_once(const fs::path& home) {
  const int port = free_port(41000);
  ProcessOptions options;
  options.stdout_mode = ProcessOptions::Stream::null;
  options.merge_stderr = true;
  const auto start = Clock::now();
  Process child = Process::start({TELLVANE_EXECUTABLE, "--home", home.string(), "--no-browser",
                                  "--port", std::to_string(port)},
                                 options);
  while (!pinged(port))
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  Sample sample{ms_since(start), 0};
  // A short idle pause lets startup work settle before resident memory is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(300)); // idle
  sample.rss_kib = resident_kib(child.pid());
  // Waiting for the exit frees the home before the next start reuses it.
  child.signal(SIGTERM);
  child.wait();
  return sample;
}

// Runs --help to completion: the cost of starting the executable at all, used as the floor for
// both ratios.
double bare_start_ms() {
  const auto start = Clock::now();
  run_capture({TELLVANE_EXECUTABLE, "--help"});
  return ms_since(start);
}

} // namespace

int main() {
  constexpr int rounds = 9;
  const fs::path base = fs::temp_directory_path() / "tellvane-bench-cold-start";
  fs::remove_all(base);
  std::vector<double> fresh, warm, bare;
  long rss = 0;
  for (int i = 0; i < rounds; ++i) {
    // Each round gets a fresh home, so its first start always seeds and its second always finds a
    // seeded home.
    const fs::path home = base / std::to_string(i);
    bare.push_back(bare_start_ms());
    auto first = start_once(home); // seeds .env and the channels
    fresh.push_back(first.start_to_ping_ms);
    auto again = start_once(home);
    warm.push_back(again.start_to_ping_ms);
    // Reports the largest idle memory of the seeded starts across all rounds.
    rss = std::max(rss, again.rss_kib);
  }
  fs::remove_all(base);
  const double b = median(bare), f = median(fresh), w = median(warm);
  std::printf("cold start to first ping (median of %d):\n", rounds);
  std::printf("  bare process start (--help)     %8.1f ms\n", b);
  std::printf("  fresh home (seeding)            %8.1f ms   ratio to bare %.2f\n", f, f / b);
  std::printf("  seeded home                     %8.1f ms   ratio to bare %.2f\n", w, w / b);
  std::printf("idle workbench resident memory    %8ld KiB\n", rss);
  return 0;
}
