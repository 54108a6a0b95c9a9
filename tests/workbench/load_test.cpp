// The workbench under load: thousands of projects, a job printing a great many lines, many API
// clients and many uploads at once. The sizes are what years of use reach; the answers must stay
// whole and correct, and the server's memory must not follow the length of a job's output.

#include "common/child.h"
#include "common/ports.h"
#include "common/raw_http.h"
#include "support/files.h"
#include "support/text.h"
#include "workbench/http_util.h"
#include "workbench/project_server.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace tellvane::workbench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::write_file;

// Enough for the listing, sync and reorder to show a row lost or given twice; bench_project_list
// measures 5,000.
constexpr int kManyProjects = 1000;

std::string numbered(const std::string& stem, int n) {
  std::string digits = std::to_string(n);
  return stem + std::string(digits.size() < 5 ? 5 - digits.size() : 0, '0') + digits;
}

// --- thousands of projects ---------------------------------------------------------------------

class ManyProjects : public testing::ProjectServer {
protected:
  // Topic folders as a long-used disk holds them: made outside the workbench (copied from
  // another machine, restored from a backup), found only by the listing.
  std::vector<std::string> make_topic_folders(int first, int count) {
    std::vector<std::string> names;
    for (int i = first; i < first + count; ++i) {
      names.push_back(numbered("话题", i));
      write_file(topic_dir(names.back()) / "brief.md", "选题 " + std::to_string(i) + "\n");
    }
    return names;
  }
  std::vector<Json> listed() {
    auto response = call("GET", "/api/projects");
    EXPECT_EQ(response.status, 200) << response.body.substr(0, 300);
    auto rows = json_of(response);
    return rows.is_array() ? rows.get<std::vector<Json>>() : std::vector<Json>{};
  }
  // The ids of one channel's unpinned projects, in the order the list gives them.
  static std::vector<std::int64_t> channel_order(const std::vector<Json>& rows) {
    std::vector<std::int64_t> ids;
    for (const auto& row : rows)
      if (row["template"] == CHANNEL && row["pinned"] == 0)
        ids.push_back(row["id"].get<std::int64_t>());
    return ids;
  }
};

// Every topic folder shows up exactly once, with the id it was first given, however many
// listings (each of which syncs the folders into the database) run and however many at once.
TEST_F(ManyProjects, ListAndSyncGiveEveryProjectExactlyOnce) {
  std::set<std::string> expected;
  for (const char* topic : {"甲", "乙", "丙"}) {
    make_project(topic);
    expected.insert(topic);
  }
  for (auto& name : make_topic_folders(0, kManyProjects))
    expected.insert(name);
  // Folders that are not projects, which a listing must pass over.
  write_file(products() / CHANNEL / ".隐藏" / "brief.md", "x");
  std::filesystem::create_directories(products() / CHANNEL / "空文件夹");
  write_file(products() / "不存在的频道" / "孤儿" / "brief.md", "x");

  // What a listing must hold: each expected topic once, all ids distinct.
  auto check = [&](const std::vector<Json>& rows, const char* which) {
    std::map<std::string, int> seen;
    std::set<std::int64_t> ids;
    for (const auto& row : rows) {
      ++seen[row["topic_name"].get<std::string>()];
      ids.insert(row["id"].get<std::int64_t>());
    }
    EXPECT_EQ(rows.size(), expected.size()) << which;
    EXPECT_EQ(ids.size(), rows.size()) << which << ": an id is given twice";
    for (const auto& topic : expected)
      if (seen[topic] != 1) ADD_FAILURE() << which << ": " << topic << " listed " << seen[topic];
  };

  const auto first = listed();
  check(first, "first listing");
  std::map<std::string, std::int64_t> ids;
  for (const auto& row : first)
    ids[row["topic_name"].get<std::string>()] = row["id"].get<std::int64_t>();

  // More folders arrive, and several browser tabs list at once: each syncs the same new folders.
  for (auto& name : make_topic_folders(kManyProjects, 100))
    expected.insert(name);
  std::vector<std::vector<Json>> answers(3);
  {
    std::vector<std::thread> tabs;
    for (auto& answer : answers)
      tabs.emplace_back([&] { answer = listed(); });
    for (auto& tab : tabs)
      tab.join();
  }
  for (const auto& answer : answers) {
    check(answer, "listing at once with others");
    for (const auto& row : answer) {
      auto known = ids.find(row["topic_name"].get<std::string>());
      if (known != ids.end() && known->second != row["id"].get<std::int64_t>())
        ADD_FAILURE() << row["topic_name"] << " changed its id";
    }
  }
}

// A dragged project lands where it was dropped, and every other project keeps its place: the
// order an answer gives is the order the next listing reads back.
TEST_F(ManyProjects, ReorderKeepsTheWholeOrderAtThousands) {
  make_topic_folders(0, kManyProjects);
  std::vector<std::int64_t> order = channel_order(listed());
  ASSERT_EQ(order.size(), static_cast<std::size_t>(kManyProjects));

  struct Move {
    const char* name;
    std::size_t moved; // positions in the order before the move
    std::size_t target;
    const char* position;
  };
  const std::size_t last = kManyProjects - 1, middle = kManyProjects / 2;
  for (const Move& move : {
           Move{"last_before_first", last, 0, "before"},
           Move{"first_after_last", 0, last, "after"},
           Move{"middle_after_its_neighbour", middle, middle + 1, "after"},
           Move{"near_end_before_middle", last - 1, middle, "before"},
       }) {
    SCOPED_TRACE(move.name);
    const std::int64_t moved = order[move.moved], target = order[move.target];
    order.erase(order.begin() + static_cast<std::ptrdiff_t>(move.moved));
    auto at = std::find(order.begin(), order.end(), target);
    if (std::string(move.position) == "after") ++at;
    order.insert(at, moved);

    auto response =
        call("PATCH", "/api/projects/" + std::to_string(moved) + "/order",
             json_file::dump(Json{{"target_id", target}, {"position", move.position}}, -1));
    ASSERT_EQ(response.status, 200) << response.body.substr(0, 300);
    std::vector<std::int64_t> answered;
    const Json answer = json_of(response);
    for (const auto& row : answer["projects"])
      answered.push_back(row["id"].get<std::int64_t>());
    EXPECT_EQ(answered, order);
    EXPECT_EQ(channel_order(listed()), order);
  }
}

// --- a job printing a great many lines
// -------------------------------------------------------------

// VmRSS / VmHWM of a process, in KiB; -1 when it cannot be read.
long status_kib(pid_t pid, const std::string& field) {
  auto status = files::read_text("/proc/" + std::to_string(pid) + "/status");
  if (!status) return -1;
  for (const auto& line : text::split_lines(*status))
    if (line.rfind(field + ":", 0) == 0)
      return std::stol(text::strip(line.substr(field.size() + 1)));
  return -1;
}

// Whether an event stream of `seq 1 <lines>` carried every number once and in order after the
// job's command line, and then its closing event.
struct SeqStream {
  long in_order = 0;
  bool closed = false;
  std::string first_wrong; // the first event that broke the order
};

SeqStream read_seq_stream(const std::string& body) {
  SeqStream seen;
  bool command_seen = false;
  for (std::size_t at = 0; (at = body.find("data: ", at)) != std::string::npos;) {
    const auto end = body.find("\n\n", at);
    if (end == std::string::npos) break;
    const std::string_view event(body.data() + at + 6, end - at - 6);
    at = end + 2;
    if (event == R"({"line":"","done":true})") {
      seen.closed = true;
      break;
    }
    if (!command_seen && event.starts_with(R"({"line":"$ )")) {
      command_seen = true;
      continue;
    }
    if (event != R"({"line":")" + std::to_string(seen.in_order + 1) + R"(\n","done":false})") {
      seen.first_wrong = std::string(event.substr(0, 200));
      break;
    }
    ++seen.in_order;
  }
  return seen;
}

struct JobMemory {
  long growth_kib = 0; // peak resident memory over the run, less the memory before the job
  SeqStream live;      // a reader that followed the job from its start
  SeqStream late;      // a reader that came after the job had ended
};

// Runs `seq 1 <lines>` as the pipeline child of a workbench in a process of its own, with one
// reader following the job and one arriving after its end.
JobMemory run_printing_job(long lines) {
  testing::TempDir home;
  const int port = testing::free_port_run(1);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  ProcessOptions options;
  options.stdout_mode = ProcessOptions::Stream::null;
  options.stderr_mode = ProcessOptions::Stream::null;
  // The sanitizer keeps freed memory aside for a while; without this its holdings would grow
  // with the number of lines even where the server's own do not.
  const char* asan = std::getenv("ASAN_OPTIONS");
  options.env_extra.emplace_back("ASAN_OPTIONS",
                                 std::string(asan ? asan : "") +
                                     ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0");
  Process host =
      Process::start({TELLVANE_WORKBENCH_HOST, home.path().string(), std::to_string(port), "sh",
                      "-c", "seq 1 " + std::to_string(lines), "pipeline"},
                     options);
  struct Stop {
    Process& process;
    ~Stop() {
      process.signal(SIGTERM);
      process.wait();
    }
  } stop{host};

  JobMemory result;
  if (!testing::wait_for_ping(base, 60s)) {
    ADD_FAILURE() << "the workbench did not start";
    return result;
  }
  auto get = [&](const std::string& path) {
    http::Request request;
    request.url = base + path;
    request.timeout_seconds = 300;
    return http::perform(request);
  };
  const auto projects = json_file::parse(get("/api/projects").body).value_or(Json::array());
  if (projects.empty()) {
    ADD_FAILURE() << "no project to run a job in";
    return result;
  }
  const std::string project = std::to_string(projects[0]["id"].get<std::int64_t>());
  const long before = status_kib(host.pid(), "VmRSS");

  http::Request start;
  start.method = "POST";
  start.url = base + "/api/projects/" + project + "/jobs";
  start.body = "{}";
  start.headers = {{"Content-Type", "application/json"}};
  auto started = http::perform(start);
  EXPECT_EQ(started.status, 200) << started.body;
  const std::string job =
      std::to_string(json_file::parse(started.body).value_or(Json())["id"].get<std::int64_t>());
  result.live = read_seq_stream(get("/api/jobs/" + job + "/events").body);
  std::string status;
  for (int i = 0; i < 600; ++i) {
    const auto latest = json_file::parse(get("/api/projects/" + project + "/jobs/latest").body);
    status = latest && (*latest)["job"].is_object() ? (*latest)["job"].value("status", "") : "";
    if (status != "queued" && status != "running") break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(status, "succeeded");
  result.late = read_seq_stream(get("/api/jobs/" + job + "/events").body);
  result.growth_kib = status_kib(host.pid(), "VmHWM") - before;
  return result;
}

// The server keeps a job's whole output on disk and only its latest part in memory: a reader
// that follows the job, falling behind it, and one that comes after its end still get every line
// in order. (bench_job_memory compares the server's memory under a million lines and ten
// thousand.)
TEST(ManyLineJob, EveryReaderGetsTheWholeLog) {
  constexpr long kLines = 100'000;
  const JobMemory run = run_printing_job(kLines);
  for (const SeqStream* reader : {&run.live, &run.late}) {
    EXPECT_EQ(reader->in_order, kLines) << reader->first_wrong;
    EXPECT_TRUE(reader->closed);
  }
  ::testing::Test::RecordProperty("resident_growth_kib", std::to_string(run.growth_kib));
}

// --- many clients at once -----------------------------------------------------------------------

class BusyWorkbench : public testing::ProjectServer {
protected:
  void SetUp() override {
    ProjectServer::SetUp();
    // The job's child keeps printing until the test lets it end.
    app_.reset();
    auto paths = workbench::AppPaths::for_home(home_.path(), TELLVANE_EXECUTABLE);
    paths.pipeline_command = {"sh", "-c",
                              "i=0; while [ ! -e '" + (home_ / "stop").string() +
                                  "' ]; do echo \"tick $i\"; i=$((i+1)); sleep 0.02; done; "
                                  "echo finished",
                              "pipeline"};
    app_.emplace(paths);
  }
};

// Fifty clients reading while a production runs each get the answer a lone client gets, and
// the production is neither held up nor broken by them.
TEST_F(BusyWorkbench, FiftyClientsReadCorrectlyDuringAJob) {
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 20; ++i) {
    ids.push_back(make_project(numbered("并发", i)));
    // With a brief on disk every listing syncs the folder again: each is a write to the database.
    write_file(topic_dir(numbered("并发", i)) / "brief.md", "选题\n");
  }
  const std::string busy = std::to_string(ids.front());
  write_file(topic_dir(numbered("并发", 0)) / "images" / "s_01.png", "png");
  auto started = call("POST", "/api/projects/" + busy + "/jobs", "{}");
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string job = std::to_string(json_of(started)["id"].get<std::int64_t>());
  std::string log;
  std::thread follower([&] { log = call("GET", "/api/jobs/" + job + "/events").body; });
  for (int i = 0; i < 600 && (*state().db.get_job(std::stoll(job)))["status"] != "running"; ++i)
    std::this_thread::sleep_for(20ms);

  // What a lone client is answered while the job runs.
  const std::vector<std::string> routes = {
      "/api/projects",
      "/api/projects/" + busy,
      "/api/projects/" + std::to_string(ids.back()),
      "/api/projects/" + busy + "/files",
      "/api/projects/" + busy + "/jobs/latest",
      "/api/projects/trash",
  };
  std::vector<std::string> expected;
  for (const auto& route : routes) {
    auto response = call("GET", route);
    ASSERT_EQ(response.status, 200) << route << ": " << response.body;
    expected.push_back(response.body);
  }

  std::mutex mutex;
  std::vector<std::string> wrong;
  std::vector<std::thread> clients;
  for (int client = 0; client < 50; ++client)
    clients.emplace_back([&, client] {
      for (int k = 0; k < 12; ++k) {
        const std::size_t r = static_cast<std::size_t>(client + k) % routes.size();
        std::string problem;
        try {
          auto response = call("GET", routes[r]);
          if (response.status != 200)
            problem = routes[r] + " answered " + std::to_string(response.status) + ": " +
                      response.body.substr(0, 200);
          else if (response.body != expected[r])
            problem = routes[r] + " answered differently: " + response.body.substr(0, 200);
        } catch (const std::exception& e) {
          problem = routes[r] + " failed: " + e.what();
        }
        if (!problem.empty()) {
          std::lock_guard lock(mutex);
          wrong.push_back(problem);
        }
      }
    });
  for (auto& client : clients)
    client.join();
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong answers, the first: " << wrong.front();

  write_file(home_ / "stop", "");
  follower.join();
  std::string status;
  for (int i = 0; i < 600; ++i) {
    status = (*state().db.get_job(std::stoll(job)))["status"].get<std::string>();
    if (status != "queued" && status != "running") break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(status, "succeeded");
  std::string relayed;
  for (const auto& block : text::split(log, "\n\n"))
    if (block.rfind("data: ", 0) == 0)
      relayed += json_file::parse(block.substr(6)).value_or(Json())["line"].get<std::string>();
  EXPECT_TRUE(relayed.ends_with("finished\n")) << relayed.substr(0, 300);
  EXPECT_EQ(relayed, testing::read_file(home_ / ("data/jobs/" + job + ".log")));
}

// --- many uploads at once -----------------------------------------------------------------------

// Bytes of every value, with many line ends among them.
std::string upload_bytes(int seed, std::size_t size) {
  std::string bytes;
  bytes.reserve(size);
  std::uint32_t state = 2166136261u ^ static_cast<std::uint32_t>(seed);
  while (bytes.size() < size) {
    state = state * 1664525u + 1013904223u;
    switch (state >> 29) {
    case 1:
      bytes += "\r\n";
      break;
    default:
      bytes.push_back(static_cast<char>(state >> 16));
    }
  }
  bytes.resize(size);
  return bytes;
}

// Uploads arriving together each land whole under their own name, a name uploaded by several at
// once holds exactly one of them, no temporary file is left behind, and requests over the size
// limit are still refused while the others stream.
TEST_F(ManyProjects, ManyUploadsAtOnceEachLandWhole) {
  const std::int64_t project = make_project("上传");
  const fs::path images = topic_dir("上传") / "images";
  struct Upload {
    std::string name;
    std::string bytes;
    long status = 0;
  };
  std::vector<Upload> uploads;
  for (int i = 0; i < 20; ++i)
    uploads.push_back({"照片" + std::to_string(i) + ".png",
                       upload_bytes(i, 200 * 1024 + static_cast<std::size_t>(i) * 7919), 0});
  for (int i = 0; i < 5; ++i)
    uploads.push_back({"同名.png", upload_bytes(100 + i, 300 * 1024), 0});

  std::vector<int> oversized(3);
  std::vector<std::thread> senders;
  for (auto& sent : uploads)
    senders.emplace_back([&] {
      sent.status = upload(project, {{"files", sent.bytes, sent.name}}).status;
    });
  for (auto& status : oversized)
    senders.emplace_back([&] {
      status = status_of(raw("POST /api/projects/" + std::to_string(project) + "/uploads HTTP/1.1",
                             "Content-Type: multipart/form-data; boundary=x\r\nContent-Length: " +
                                 std::to_string(UPLOAD_BODY_LIMIT + 1) + "\r\n"));
    });
  for (auto& sender : senders)
    sender.join();

  std::set<std::string> same_name_contents;
  for (const auto& sent : uploads) {
    EXPECT_EQ(sent.status, 200) << sent.name;
    if (sent.name == "同名.png")
      same_name_contents.insert(sent.bytes);
    else
      EXPECT_TRUE(testing::read_file(images / sent.name) == sent.bytes)
          << sent.name << " is not what was sent";
  }
  EXPECT_EQ(same_name_contents.count(testing::read_file(images / "同名.png")), 1u)
      << "the file uploaded by several at once is none of their uploads whole";
  for (int status : oversized)
    EXPECT_EQ(status, 413);
  for (const auto& entry : fs::recursive_directory_iterator(topic_dir("上传")))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".upload-")) << entry.path();
  EXPECT_EQ(call("GET", "/api/ping").status, 200);
}

} // namespace
} // namespace tellvane::workbench
