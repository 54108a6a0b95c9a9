// The job runner's relay, measured side by side in one run:
//  - throughput: a child printing 100k lines, read bare from a pipe vs. relayed to an
//    event-stream client;
//  - added latency: a child printing its clock every 20 ms, compared with the arrival time;
//  - ping latency with and without a streaming job.

#include "bench_support.h"
#include "support/http_client.h"
#include "support/json_file.h"
#include "support/net.h"
#include "support/process.h"
#include "workbench/app.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace tellvane;
namespace fs = std::filesystem;

using namespace tellvane::bench;

namespace {

long long now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct Server {
  Server(const fs::path& home, std::vector<std::string> child) {
    auto paths = workbench::AppPaths::for_home(home, "/bin/true");
    paths.pipeline_command = std::move(child);
    app = std::make_unique<workbench::App>(paths);
    port = free_port(43000);
    app->bind("127.0.0.1", port);
    app->start_up();
    thread = std::thread([this] { app->run(); });
    while (!app->is_running())
      std::this_thread::yield();
    project = app->state().db.create_project("bench", "bench")["id"].get<std::int64_t>();
  }
  ~Server() {
    app->stop();
    thread.join();
  }
  std::int64_t start_job() {
    http::Request r;
    r.method = "POST";
    r.url = "http://127.0.0.1:" + std::to_string(port) + "/api/projects/" +
            std::to_string(project) + "/jobs";
    r.body = "{}";
    return json_file::parse(http::perform(r).body)->at("id").get<std::int64_t>();
  }
  std::unique_ptr<workbench::App> app;
  std::thread thread;
  int port = 0;
  std::int64_t project = 0;
};

// Reads an event stream from a raw socket, calling `on_line` with every relayed line as it arrives.
template <typename OnLine> void read_events(int port, std::int64_t job, OnLine on_line) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  const std::string request = "GET /api/jobs/" + std::to_string(job) +
                              "/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nConnection: close\r\n\r\n";
  ::send(fd, request.data(), request.size(), 0);
  std::string buffer;
  char chunk[65536];
  bool done = false;
  while (!done) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t at;
    while ((at = buffer.find("data: ")) != std::string::npos) {
      std::size_t end = buffer.find("\n\n", at);
      if (end == std::string::npos) break;
      auto event = json_file::parse(std::string_view(buffer).substr(at + 6, end - at - 6));
      buffer.erase(0, end + 2);
      if (!event) continue;
      if ((*event)["done"] == true) {
        done = true;
        break;
      }
      on_line((*event)["line"].get<std::string>());
    }
  }
  ::close(fd);
}

double ping_ms(int port) {
  http::Request r;
  r.url = "http://127.0.0.1:" + std::to_string(port) + "/api/ping";
  const auto start = Clock::now();
  http::perform(r);
  return ms_since(start);
}

} // namespace

int main() {
  const fs::path home = fs::temp_directory_path() / "tellvane-bench-stream";
  fs::remove_all(home);
  constexpr int kLines = 100000;
  const std::vector<std::string> printer = {"sh", "-c", "seq 1 " + std::to_string(kLines),
                                            "pipeline"};

  // Bare: the same child read straight from a pipe.
  const auto bare_start = Clock::now();
  auto bare = run_capture({"seq", "1", std::to_string(kLines)});
  const double bare_ms = ms_since(bare_start);

  double relay_ms = 0;
  long received = 0;
  {
    Server server(home / "throughput", printer);
    const auto start = Clock::now();
    const auto job = server.start_job();
    read_events(server.port, job, [&](const std::string&) { ++received; });
    relay_ms = ms_since(start);
  }

  std::vector<double> latencies;
  std::vector<double> idle_pings, busy_pings;
  {
    Server server(home / "latency",
                  {"sh", "-c",
                   "i=0; while [ $i -lt 100 ]; do date +%s%N; sleep 0.02; i=$((i+1)); done",
                   "pipeline"});
    for (int i = 0; i < 30; ++i)
      idle_pings.push_back(ping_ms(server.port));
    const auto job = server.start_job();
    std::thread pinger([&] {
      for (int i = 0; i < 30; ++i) {
        busy_pings.push_back(ping_ms(server.port));
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
      }
    });
    read_events(server.port, job, [&](const std::string& line) {
      if (!line.empty() && line[0] >= '0' && line[0] <= '9' && line.find(' ') == std::string::npos)
        latencies.push_back((now_ns() - std::stoll(line)) / 1e6);
    });
    pinger.join();
  }
  fs::remove_all(home);

  std::printf("event-stream relay of a child printing %d lines:\n", kLines);
  std::printf("  bare pipe read                 %9.1f ms\n", bare_ms);
  std::printf(
      "  relayed to an SSE client       %9.1f ms  (%ld lines, %.0f lines/s)  ratio to bare %.1f\n",
      relay_ms, received, received / (relay_ms / 1000), relay_ms / bare_ms);
  std::printf(
      "added latency, print to arrival  median %.1f ms, max %.1f ms (stream polls every 200 ms)\n",
      median(latencies),
      latencies.empty() ? 0.0 : *std::max_element(latencies.begin(), latencies.end()));
  std::printf(
      "GET /api/ping                    idle %.2f ms, while a job streams %.2f ms  ratio %.2f\n",
      median(idle_pings), median(busy_pings), median(busy_pings) / median(idle_pings));
  return bare.exit_code == 0 ? 0 : 1;
}
