// The project list with thousands of projects, measured side by side in one run:
//  - GET /api/projects at 5,000 projects ÷ the same list at 500, and ÷ a bare scan of the same
//    topic folders (the least the listing's sync of folders into the database must read);
//  - at 5,000: the first listing, which syncs every folder into the database, and a drag
//    (reorder, which renumbers the whole channel), each ÷ a listing that finds nothing new.

#include "bench_support.h"
#include "storage/templates.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/json_file.h"
#include "support/net.h"
#include "workbench/app.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

using namespace tellvane;
namespace fs = std::filesystem;

using namespace tellvane::bench;

namespace {

constexpr const char* kChannel = "青简人物志";

// A workbench over a home with one channel and `count` topic folders made directly on disk, the
// way a copied or restored products folder holds them, written a day ago as a channel's years of
// topics were.
struct Server {
  Server(const fs::path& home, int count) {
    files::write_atomic(home / "模板文件" / kChannel / "manifest.json",
                        R"({"release_tags": "#t"})");
    files::write_atomic(home / "模板文件" / kChannel / "prompt.md", "# 写作说明\n");
    templates::load_templates(home / "模板文件");
    channel_dir = home / "产物" / kChannel;
    for (int i = 0; i < count; ++i)
      files::write_atomic(channel_dir / ("话题" + std::to_string(i)) / "brief.md", "选题\n");
    const auto yesterday = fs::file_time_type::clock::now() - std::chrono::hours(24);
    for (const auto& entry : fs::recursive_directory_iterator(home / "产物"))
      fs::last_write_time(entry.path(), yesterday);
    fs::last_write_time(home / "产物", yesterday);
    app = std::make_unique<workbench::App>(workbench::AppPaths::for_home(home, "/bin/true"));
    port = free_port(44000);
    app->bind("127.0.0.1", port);
    app->start_up();
    thread = std::thread([this] { app->run(); });
    while (!app->is_running())
      std::this_thread::yield();
  }
  ~Server() {
    app->stop();
    thread.join();
  }
  http::Response call(const std::string& method, const std::string& path,
                      const std::string& body = "") {
    http::Request r;
    r.method = method;
    r.url = "http://127.0.0.1:" + std::to_string(port) + path;
    r.body = body;
    r.timeout_seconds = 120;
    if (!body.empty()) r.headers = {{"Content-Type", "application/json"}};
    return http::perform(r);
  }
  double list_ms(std::size_t* rows = nullptr) {
    const auto start = Clock::now();
    auto response = call("GET", "/api/projects");
    const double ms = ms_since(start);
    if (rows) *rows = json_file::parse(response.body).value_or(Json::array()).size();
    return ms;
  }
  // The bare scan: every topic folder of the channel and whether it holds a brief.
  double scan_ms() const {
    const auto start = Clock::now();
    std::size_t found = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(channel_dir, ec))
      if (entry.is_directory(ec) && fs::is_regular_file(entry.path() / "brief.md", ec)) ++found;
    const double ms = ms_since(start);
    return found ? ms : 0;
  }

  std::unique_ptr<workbench::App> app;
  std::thread thread;
  int port = 0;
  fs::path channel_dir;
};

struct Figures {
  std::size_t rows = 0;
  double first_list = 0, list = 0, scan = 0, reorder = 0;
};

Figures measure(const fs::path& home, int count, bool with_reorder) {
  Server server(home, count);
  Figures f;
  f.first_list = server.list_ms(&f.rows);
  std::vector<double> lists, scans, reorders;
  for (int i = 0; i < 15; ++i) {
    lists.push_back(server.list_ms());
    scans.push_back(server.scan_ms());
  }
  if (with_reorder) {
    auto rows = json_file::parse(server.call("GET", "/api/projects").body).value_or(Json::array());
    for (int i = 0; i < 9 && rows.size() > 1; ++i) {
      // The last project dragged before the first, again and again.
      const auto moved = rows.back()["id"].get<std::int64_t>();
      const auto target = rows.front()["id"].get<std::int64_t>();
      const auto start = Clock::now();
      auto answer =
          server.call("PATCH", "/api/projects/" + std::to_string(moved) + "/order",
                      json_file::dump(Json{{"target_id", target}, {"position", "before"}}, -1));
      reorders.push_back(ms_since(start));
      rows = json_file::parse(answer.body).value_or(Json::object())["projects"];
    }
  }
  f.list = median(lists);
  f.scan = median(scans);
  f.reorder = median(reorders);
  return f;
}

} // namespace

int main() {
  const fs::path base = fs::temp_directory_path() / "tellvane-bench-project-list";
  fs::remove_all(base);
  const Figures small = measure(base / "500", 500, false);
  const Figures large = measure(base / "5000", 5000, true);
  fs::remove_all(base);

  std::printf("project list, GET /api/projects (median of 15):\n");
  std::printf("  500 projects                   %9.2f ms  (%zu rows)\n", small.list, small.rows);
  std::printf("  5,000 projects                 %9.2f ms  (%zu rows)  ratio to 500 %.1f (linear: "
              "10)\n",
              large.list, large.rows, large.list / small.list);
  std::printf("  bare scan of the 5,000 folders %9.2f ms  list ratio to bare scan %.1f\n",
              large.scan, large.list / large.scan);
  std::printf("at 5,000 projects, each ratio to a listing that finds nothing new:\n");
  std::printf("  first listing (syncs 5,000)    %9.2f ms  ratio %.2f\n", large.first_list,
              large.first_list / large.list);
  std::printf("  reorder (drag, median of 9)    %9.2f ms  ratio %.2f\n", large.reorder,
              large.reorder / large.list);
  return large.rows == 5000 && small.rows == 500 ? 0 : 1;
}
