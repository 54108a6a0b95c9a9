// The workbench's memory under a job printing a million lines, beside the same job printing ten
// thousand, in one run. Each runs in a workbench process of its own (this program started again
// in serving mode) whose peak resident memory is read from /proc, while one reader follows the
// job and another reads the whole log after its end.

#include "bench_support.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/json_file.h"
#include "support/net.h"
#include "support/process.h"
#include "support/text.h"
#include "workbench/app.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

using namespace tellvane;
namespace fs = std::filesystem;

using namespace tellvane::bench;

namespace {

// Returns the value of a /proc status field in KiB, or -1 when the file or the field is missing;
// it is used with VmRSS for current memory and VmHWM for peak memory.
long status_kib(pid_t pid, const std::string& field) {
  auto status = files::read_text("/proc/" + std::to_string(pid) + "/status");
  if (!status) return -1;
  for (const auto& line : text::split_lines(*status))
    if (line.rfind(field + ":", 0) == 0)
      return std::stol(text::strip(line.substr(field.size() + 1)));
  return -1;
}

// Serving mode: a workbench whose pipeline child prints `lines` numbered lines.
int serve(const fs::path& home, int port, const std::string& lines) {
  auto paths = workbench::AppPaths::for_home(home, "/bin/true");
  paths.pipeline_command = {"sh", "-c", "seq 1 " + lines, "pipeline"};
  workbench::App app(paths);
  if (!app.bind("127.0.0.1", port)) return 1;
  app.start_up();
  app.state().db.create_project("bench", "bench");
  app.run();
  return 0;
}

http::Response call(int port, const std::string& method, const std::string& path) {
  http::Request r;
  r.method = method;
  r.url = "http://127.0.0.1:" + std::to_string(port) + path;
  // The timeout is long because an events request stays open until the job ends, which takes a
  // while at a million lines.
  r.timeout_seconds = 600;
  if (method == "POST") {
    r.body = "{}";
    r.headers = {{"Content-Type", "application/json"}};
  }
  return http::perform(r);
}

// Counts server-sent events by each occurrence of "data: ", stepping past every match.
long events_in(const std::string& body) {
  long n = 0;
  for (std::size_t at = 0; (at = body.find("data: ", at)) != std::string::npos; at += 6)
    ++n;
  return n;
}

struct Run {
  long idle_kib = 0, peak_kib = 0;
  long live_events = 0, late_events = 0;
  double job_ms = 0;
};

// Restarts this same executable in serving mode, found through /proc/self/exe, so the measured
// memory belongs to a process that holds only the workbench.
Run run(const fs::path& home, long lines) {
  const int port = free_port(45000);
  ProcessOptions options;
  options.stdout_mode = ProcessOptions::Stream::null;
  options.merge_stderr = true;
  Process server = Process::start({fs::read_symlink("/proc/self/exe").string(), "--serve",
                                   home.string(), std::to_string(port), std::to_string(lines)},
                                  options);
  Run r;
  // Polls for up to about 3000 × 10 ms; exceptions thrown while nothing is listening yet are
  // swallowed.
  for (int i = 0; i < 3000; ++i) {
    try {
      if (call(port, "GET", "/api/ping").status == 200) break;
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // at(0) throws if the list is empty or could not be parsed, so a server without its project
  // stops the run.
  const auto project = json_file::parse(call(port, "GET", "/api/projects").body)
                           .value_or(Json::array())
                           .at(0)["id"]
                           .get<std::int64_t>();
  // Memory is taken before the job starts, as the baseline for the peak.
  r.idle_kib = status_kib(server.pid(), "VmRSS");
  const auto start = Clock::now();
  const auto job =
      json_file::parse(
          call(port, "POST", "/api/projects/" + std::to_string(project) + "/jobs").body)
          .value_or(Json::object())["id"]
          .get<std::int64_t>();
  // The live reader connects right after the start and returns only once the closing event is
  // sent, so job_ms spans the whole job.
  r.live_events = events_in(call(port, "GET", "/api/jobs/" + std::to_string(job) + "/events").body);
  r.job_ms = ms_since(start);
  // The late reader asks after the end and must get the full log from storage.
  r.late_events = events_in(call(port, "GET", "/api/jobs/" + std::to_string(job) + "/events").body);
  // VmHWM is the highest resident memory since the process started, so it includes the live
  // reader's streaming.
  r.peak_kib = status_kib(server.pid(), "VmHWM");
  server.signal(SIGTERM);
  server.wait();
  return r;
}

} // namespace

int main(int argc, char** argv) {
  // The same binary doubles as the server when started as --serve <home> <port> <lines>.
  if (argc == 5 && std::strcmp(argv[1], "--serve") == 0)
    return serve(argv[2], std::stoi(argv[3]), argv[4]);
  const fs::path base = fs::temp_directory_path() / "tellvane-bench-job-memory";
  fs::remove_all(base);
  constexpr long kFew = 10'000, kMany = 1'000'000;
  const Run few = run(base / "few", kFew);
  const Run many = run(base / "many", kMany);
  fs::remove_all(base);

  std::printf("workbench memory under a job printing numbered lines (a live and a late reader):\n");
  for (const auto& [lines, r] : {std::pair{kFew, &few}, std::pair{kMany, &many}})
    std::printf("  %8ld lines  idle %7ld KiB  peak %7ld KiB  (+%ld)  job %8.1f ms  events "
                "live %ld, late %ld\n",
                lines, r->idle_kib, r->peak_kib, r->peak_kib - r->idle_kib, r->job_ms,
                r->live_events, r->late_events);
  // A ratio near 1.00 means the peak does not grow with the log; 60000 KiB against 30000 KiB would
  // print 2.00.
  std::printf("  peak resident memory, 1M lines ÷ 10k lines   %.2f\n",
              static_cast<double>(many.peak_kib) / static_cast<double>(few.peak_kib));
  // The command line, every line and the closing event, for both readers.
  const bool whole = few.live_events == kFew + 2 && few.late_events == kFew + 2 &&
                     many.live_events == kMany + 2 && many.late_events == kMany + 2;
  if (!whole) std::printf("  a reader did not get the whole log\n");
  return whole ? 0 : 1;
}
