// Fifty API clients at once during a running job, beside a single client, in one run: the
// median and 99th-percentile latency of the same mix of read routes (project list, one project,
// its latest job, ping), each as a ratio to the lone client's. Then the lone client again while
// fifty other connections sit idle after a request, kept alive as a browser's tabs keep them.

#include "bench_support.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/net.h"
#include "workbench/app.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace tellvane;
namespace fs = std::filesystem;

using namespace tellvane::bench;

namespace {

constexpr int kClients = 50;
constexpr int kRequestsEach = 40;

struct Server {
  explicit Server(const fs::path& home) : stop_file(home / "stop") {
    auto paths = workbench::AppPaths::for_home(home, "/bin/true");
    // The job prints a line every 20 ms until the run is over.
    paths.pipeline_command = {
        "sh", "-c", "while [ ! -e '" + stop_file.string() + "' ]; do echo tick; sleep 0.02; done",
        "pipeline"};
    app = std::make_unique<workbench::App>(paths);
    port = free_port(46000);
    app->bind("127.0.0.1", port);
    app->start_up();
    thread = std::thread([this] { app->run(); });
    while (!app->is_running())
      std::this_thread::yield();
    for (int i = 0; i < 50; ++i)
      projects.push_back(app->state()
                             .db.create_project("话题" + std::to_string(i), "bench")["id"]
                             .get<std::int64_t>());
  }
  ~Server() {
    files::write_atomic(stop_file, "");
    app->stop();
    thread.join();
  }
  // One request of the mix; its latency, or a negative number when it was not answered 200.
  double request(int n) {
    static const char* const suffixes[] = {"", "/jobs/latest"};
    http::Request r;
    const std::string project = "/api/projects/" + std::to_string(projects[n % projects.size()]);
    switch (n % 4) {
    case 0:
      r.url = "/api/projects";
      break;
    case 1:
    case 2:
      r.url = project + suffixes[n % 4 - 1];
      break;
    default:
      r.url = "/api/ping";
    }
    r.url = "http://127.0.0.1:" + std::to_string(port) + r.url;
    r.timeout_seconds = 60;
    const auto start = Clock::now();
    const long status = http::perform(r).status;
    return status == 200 ? ms_since(start) : -1;
  }

  fs::path stop_file;
  std::unique_ptr<workbench::App> app;
  std::thread thread;
  int port = 0;
  std::vector<std::int64_t> projects;
};

// Connections that each asked for the ping once and then stay open and quiet.
class IdleConnections {
public:
  IdleConnections(int port, int count) {
    const std::string ask = "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nConnection: keep-alive\r\n\r\n";
    for (int i = 0; i < count; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<std::uint16_t>(port));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      char answer[4096];
      if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
          ::send(fd, ask.data(), ask.size(), 0) != static_cast<ssize_t>(ask.size()) ||
          ::recv(fd, answer, sizeof answer, 0) <= 0) {
        std::fprintf(stderr, "an idle connection could not be opened\n");
        std::exit(1);
      }
      fds_.push_back(fd);
    }
  }
  ~IdleConnections() {
    for (int fd : fds_)
      ::close(fd);
  }

private:
  std::vector<int> fds_;
};

} // namespace

int main() {
  const fs::path home = fs::temp_directory_path() / "tellvane-bench-concurrent-clients";
  fs::remove_all(home);
  std::vector<double> single, many, beside_idle, ping_alone, ping_beside_idle;
  int failed = 0;
  {
    Server server(home);
    http::Request start;
    start.method = "POST";
    start.url = "http://127.0.0.1:" + std::to_string(server.port) + "/api/projects/" +
                std::to_string(server.projects.front()) + "/jobs";
    start.body = "{}";
    start.headers = {{"Content-Type", "application/json"}};
    http::perform(start);

    for (int n = 0; n < kClients * kRequestsEach / 5; ++n)
      single.push_back(server.request(n));
    std::mutex mutex;
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c)
      clients.emplace_back([&, c] {
        std::vector<double> mine;
        for (int k = 0; k < kRequestsEach; ++k)
          mine.push_back(server.request(c + k));
        std::lock_guard lock(mutex);
        many.insert(many.end(), mine.begin(), mine.end());
      });
    for (auto& client : clients)
      client.join();

    // The lone client's reads and pings, without and then with the idle connections open.
    const auto lone_client = [&](std::vector<double>& reads, std::vector<double>& pings) {
      for (int n = 0; n < kClients * kRequestsEach / 5; ++n)
        (n % 4 == 3 ? pings : reads).push_back(server.request(n));
    };
    std::vector<double> reads_alone;
    lone_client(reads_alone, ping_alone);
    IdleConnections idle(server.port, kClients);
    lone_client(beside_idle, ping_beside_idle);
  }
  fs::remove_all(home);
  for (auto* v : {&single, &many, &beside_idle, &ping_alone, &ping_beside_idle})
    failed += static_cast<int>(std::erase_if(*v, [](double ms) { return ms < 0; }));

  const double m1 = percentile(single, 0.5), p1 = percentile(single, 0.99);
  const double mn = percentile(many, 0.5), pn = percentile(many, 0.99);
  std::printf("read routes during a running job (list, project, latest job, ping):\n");
  std::printf("  1 client    %5zu requests  median %7.2f ms  p99 %7.2f ms\n", single.size(), m1,
              p1);
  std::printf("  %d clients  %5zu requests  median %7.2f ms  p99 %7.2f ms  ratio to one client: "
              "median %.1f, p99 %.1f\n",
              kClients, many.size(), mn, pn, mn / m1, pn / p1);
  std::printf("with %d idle keep-alive connections open beside one client:\n", kClients);
  std::printf("  reads (list, project, latest job)  p99 %7.2f ms\n", percentile(beside_idle, 0.99));
  std::printf("  ping  p99 %7.2f ms, ratio to ping with none open %.2f\n",
              percentile(ping_beside_idle, 0.99),
              percentile(ping_beside_idle, 0.99) / percentile(ping_alone, 0.99));
  if (failed) std::printf("  %d requests not answered 200\n", failed);
  return failed == 0 ? 0 : 1;
}
