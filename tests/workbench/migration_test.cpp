// Moving the products folder over real HTTP: the copy with its progress, every writing route
// refused while it runs and until the restart, the pointer switched and the old folder gone, the
// next workbench process finding the topics in the new place; refusals before the move starts;
// a copy that fails part-way or is cut short by a shutdown leaving the data where it was.

#include "common/child.h"
#include "common/cloudsim.h"
#include "common/ports.h"
#include "storage/config.h"
#include "workbench/project_server.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <set>

namespace tellvane::workbench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

constexpr const char* RUNNING = "正在迁移产物目录，请等迁移完成后再操作";
constexpr const char* RESTART = "产物目录已迁移完成，请重启程序后再继续操作";
constexpr const char* DONE_MESSAGE = "迁移完成。请重启程序后新位置才会全面生效。";

// Relative path → size of every regular file below a folder.
std::map<std::string, std::uintmax_t> files_below(const fs::path& root) {
  std::map<std::string, std::uintmax_t> out;
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file())
      out[entry.path().lexically_relative(root).string()] = entry.file_size();
  return out;
}

std::uintmax_t total_of(const std::map<std::string, std::uintmax_t>& files) {
  std::uintmax_t total = 0;
  for (const auto& [path, size] : files)
    total += size;
  return total;
}

// A file of the given size that takes no room until it is copied: it keeps the copy running
// long enough to watch.
void make_large_file(const fs::path& path, std::uintmax_t size) {
  fs::create_directories(path.parent_path());
  { std::ofstream(path).put('x'); }
  fs::resize_file(path, size);
}

class Migration : public testing::ProjectServer {
protected:
  void SetUp() override {
    env_.set("VIDEO_MAKER_HOME", home_.path().string());
    ProjectServer::SetUp();
    // The pointer is written where the loaded configuration says, as in the workbench process.
    config::load();
  }

  fs::path pointer_file() const { return home_ / "data" / "products_location.json"; }
  std::optional<std::string> pointer() const {
    std::error_code ec;
    if (!fs::exists(pointer_file(), ec)) return std::nullopt;
    return json_file::parse(read_file(pointer_file())).value_or(Json())["path"].get<std::string>();
  }

  http::Response migrate(const std::string& target) {
    return call("POST", "/api/settings/data-location/migrate",
                json_file::dump(Json{{"target", target}}, -1));
  }
  Json status() { return json_of(call("GET", "/api/settings/data-location/status")); }

  // Polls the status until the move has ended; `while_running` is called between polls.
  Json wait_for_end(const std::function<void(const Json&)>& while_running = {}) {
    const auto deadline = std::chrono::steady_clock::now() + 180s;
    Json now = status();
    while (now["status"] == "running" && std::chrono::steady_clock::now() < deadline) {
      if (while_running) while_running(now);
      now = status();
    }
    return now;
  }

  // Two topics with a script, an image, a brief and, in the first, a long video.
  void make_two_topics() {
    first_ = make_project("灯塔");
    second_ = make_project("渡口");
    write_file(topic_dir("灯塔") / "content.md", "# 灯塔\n\n守塔人每天清晨和海浪问好。\n");
    make_large_file(topic_dir("灯塔") / "发布" / "灯塔.mp4", std::uintmax_t{256} * 1024 * 1024);
    write_file(topic_dir("渡口") / "content.md", "# 渡口\n");
    write_file(topic_dir("渡口") / "images" / "s_01.png", std::string(3000, 'p'));
    fs::permissions(topic_dir("渡口") / "images" / "s_01.png", fs::perms(0640));
    fs::last_write_time(topic_dir("渡口") / "content.md",
                        fs::file_time_type::clock::now() - std::chrono::hours(24 * 90));
  }

  std::int64_t first_ = 0;
  std::int64_t second_ = 0;
  testing::ScopedEnv env_;
};

struct GuardedCall {
  const char* method;
  std::string path;
  std::string body;
};

TEST_F(Migration, TwoTopicsMoveToTheNewFolderAndTheNextStartFindsThemThere) {
  make_two_topics();
  const auto before = files_below(products());
  const auto old_time = fs::last_write_time(topic_dir("渡口") / "content.md");
  TempDir disk;
  const fs::path destination = disk / "产物";
  const std::string p1 = "/api/projects/" + std::to_string(first_);
  const std::string p2 = "/api/projects/" + std::to_string(second_);
  const std::string boundary = "----tellvane-test-boundary";
  const std::vector<GuardedCall> guarded = {
      {"POST", "/api/projects", json_file::dump(Json{{"topic_name", "新"}, {"template", CHANNEL}})},
      {"DELETE", "/api/projects/trash/expired", ""},
      {"DELETE", p2, ""},
      {"POST", p2 + "/restore", ""},
      {"PATCH", p1 + "/pin", R"({"pinned": true})"},
      {"PATCH", p1 + "/order", json_file::dump(Json{{"target_id", second_}})},
      {"POST", p1 + "/project-settings", R"({"tavily_topic": "news"})"},
      {"POST", p1 + "/open-folder", ""},
      {"POST", p1 + "/files/batch-delete", R"({"relative_paths": ["content.md"]})"},
      {"DELETE", p1 + "/files?relative_path=content.md", ""},
      {"POST", p1 + "/content", R"({"content": "# 改了\n"})"},
      {"POST", p1 + "/brief", R"({"brief": "改了"})"},
      {"POST", p1 + "/content/generate", "{}"},
      {"POST", p1 + "/jobs", R"({"steps": ["audio"], "dry_run": true})"},
      {"POST", std::string("/api/templates/") + CHANNEL + "/open-products-folder", ""},
      {"DELETE", "/api/orphan-templates/旧频道", ""},
  };
  // Every guarded route answers 409: with the running message while the status (read after the
  // answer) still says the move runs, with one of the two messages otherwise.
  auto check_guarded = [&](const char* during) {
    for (const auto& g : guarded) {
      const auto answer = call(g.method, g.path, g.body);
      const bool still_running = status()["status"] == "running";
      EXPECT_EQ(answer.status, 409)
          << during << " " << g.method << " " << g.path << ": " << answer.body;
      const Json detail = detail_of(answer);
      if (still_running) {
        EXPECT_EQ(detail, RUNNING) << g.path;
      } else {
        EXPECT_TRUE(detail == RUNNING || detail == RESTART) << g.path << ": " << detail;
      }
    }
    const auto uploaded = upload(first_, {{"files", "x", "new.txt"}});
    EXPECT_EQ(uploaded.status, 409) << uploaded.body;
  };

  auto started = migrate(disk.path().string());
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(json_of(started), (Json{{"ok", true},
                                    {"source", products().string()},
                                    {"target", destination.string()},
                                    {"total_bytes", total_of(before)}}));

  std::vector<std::uintmax_t> progress;
  std::set<std::string> phases;
  int guarded_rounds = 0;
  const Json end = wait_for_end([&](const Json& now) {
    progress.push_back(now["copied_bytes"].get<std::uintmax_t>());
    phases.insert(now["phase"].get<std::string>());
    EXPECT_EQ(now["total_bytes"], total_of(before));
    EXPECT_EQ(now["target"], destination.string());
    if (guarded_rounds++ < 2) check_guarded("running");
  });
  ASSERT_EQ(end["status"], "done") << end.dump();
  EXPECT_EQ(end["message"], DONE_MESSAGE);
  EXPECT_EQ(end["phase"], "");
  EXPECT_EQ(end["needs_restart"], true);
  EXPECT_EQ(end["copied_bytes"], total_of(before));
  // The copy of the long video is what was seen: the figure only grows and never passes the total.
  ASSERT_FALSE(progress.empty()) << "the move ended before its status was read";
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_LE(progress.back(), total_of(before));
  for (const auto& phase : phases)
    EXPECT_TRUE(phase == "校验中 …" || phase == "正在复制产物到新位置 …" ||
                phase == "正在校验复制结果 …" || phase == "正在写入新位置配置 …" ||
                phase == "正在清理旧目录 …")
        << phase;

  // Everything is in the new folder, times and permissions kept; the old one is gone.
  EXPECT_FALSE(fs::exists(products()));
  EXPECT_EQ(files_below(destination), before);
  EXPECT_EQ(read_file(destination / CHANNEL / "灯塔" / "content.md"),
            "# 灯塔\n\n守塔人每天清晨和海浪问好。\n");
  EXPECT_EQ(fs::last_write_time(destination / CHANNEL / "渡口" / "content.md"), old_time);
  EXPECT_EQ(fs::status(destination / CHANNEL / "渡口" / "images" / "s_01.png").permissions(),
            fs::perms(0640));
  EXPECT_EQ(pointer(), destination.string());

  // Until the restart: nothing writes, no second move, and the page says a restart is due.
  check_guarded("after");
  EXPECT_FALSE(fs::exists(products())) << "a refused write must not re-create the old folder";
  auto second = migrate((home_ / "再一次").string());
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(detail_of(second), "上次迁移已完成，请先重启程序让新位置生效，再发起新的迁移");
  const Json location = json_of(call("GET", "/api/settings/data-location"));
  EXPECT_EQ(location["pending_restart"], true);
  EXPECT_EQ(location["configured_dir"], destination.string());
  EXPECT_EQ(status()["status"], "done");

  // The restart: a new workbench process on the same home serves the topics from the new place.
  app_.reset();
  const int port = testing::free_port_run(2);
  testing::ChildRun restarted(
      {"--home", home_.path().string(), "--no-browser", "--port", std::to_string(port)});
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(testing::wait_for_ping(base)) << restarted.output();
  auto get = [&](const std::string& path) {
    http::Request request;
    request.url = base + path;
    request.timeout_seconds = 60;
    return json_file::parse(http::perform(request).body).value_or(Json());
  };
  const Json now_at = get("/api/settings/data-location");
  EXPECT_EQ(now_at["active_dir"], destination.string());
  EXPECT_EQ(now_at["pending_restart"], false);
  std::set<std::string> topics;
  for (const auto& project : get("/api/projects"))
    topics.insert(project["topic_name"].get<std::string>());
  EXPECT_EQ(topics, (std::set<std::string>{"灯塔", "渡口"}));
  std::set<std::string> listed;
  const Json files = get(p2 + "/files");
  for (const auto& kind : {"topics", "outputs"})
    for (const auto& file : files[kind])
      listed.insert(file["relative_path"].get<std::string>());
  EXPECT_EQ(listed, (std::set<std::string>{"content.md", "images/s_01.png"}));
  // Writing works again, into the new folder.
  http::Request save;
  save.method = "POST";
  save.url = base + p2 + "/brief";
  save.body = R"({"brief": "搬家以后"})";
  save.headers = {{"Content-Type", "application/json"}};
  EXPECT_EQ(http::perform(save).status, 200);
  EXPECT_TRUE(fs::exists(destination / CHANNEL / "渡口" / "brief.md"));
  EXPECT_FALSE(fs::exists(products()));

  http::Request stop;
  stop.method = "POST";
  stop.url = base + "/api/shutdown";
  EXPECT_EQ(http::perform(stop).status, 200);
  EXPECT_EQ(restarted.wait(), 0) << restarted.output();
}

TEST_F(Migration, RefusalsLeaveEverythingAsItWas) {
  make_project("灯塔");
  write_file(topic_dir("灯塔") / "content.md", "# 灯塔\n");
  write_file(home_ / "一个文件", "x");
  const auto before = files_below(products());

  struct Case {
    const char* name;
    std::string body;
    int status;
    Json detail; // null: any detail (the field-error list of an invalid body)
  } cases[] = {
      {"same_folder", json_file::dump(Json{{"target", home_.path().string()}}), 400,
       "新位置与当前位置相同，无需迁移"},
      {"same_folder_spelt_otherwise",
       json_file::dump(Json{{"target", (home_ / "产物" / ".." / "").string()}}), 400,
       "新位置与当前位置相同，无需迁移"},
      {"inside", json_file::dump(Json{{"target", (products() / CHANNEL).string()}}), 400,
       "新位置不能在当前产物目录内部，也不能是它的上级目录，请换一个独立目录"},
      {"empty", R"({"target": "  "})", 400, "请填写新的存放目录"},
      {"missing", R"({})", 422, nullptr},
      {"not_text", R"({"target": 3})", 422, nullptr},
      // A file stands where the folder would be made.
      {"base_not_creatable",
       json_file::dump(Json{{"target", (home_ / "一个文件" / "下").string()}}), 400, nullptr},
  };
  for (const auto& c : cases) {
    auto answer = call("POST", "/api/settings/data-location/migrate", c.body);
    EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
    if (!c.detail.is_null()) {
      EXPECT_EQ(detail_of(answer), c.detail) << c.name;
    }
    const Json now = status();
    EXPECT_EQ(now["status"], "idle") << c.name;
    EXPECT_EQ(now["source"], "") << c.name;
    EXPECT_EQ(now["target"], "") << c.name;
  }
  auto not_creatable = migrate((home_ / "一个文件" / "下").string());
  EXPECT_EQ(detail_of(not_creatable).get<std::string>().rfind("无法在目标位置创建目录：", 0), 0u)
      << not_creatable.body;

  EXPECT_EQ(files_below(products()), before);
  EXPECT_FALSE(pointer());
  // Refusals hold nothing: writing still works.
  EXPECT_EQ(call("POST", "/api/projects/1/brief", R"({"brief": "b"})").status, 200);
}

// The old folder inside a folder that the new place would be made in: the copy would go into
// the tree it copies from, then delete it.
TEST_F(Migration, AParentOfTheProductsFolderIsRefused) {
  app_.reset();
  auto paths = AppPaths::for_home(home_.path(), TELLVANE_EXECUTABLE);
  paths.products_dir = home_ / "外层" / "产物" / "内层";
  app_.emplace(paths);
  auto answer = migrate((home_ / "外层").string());
  EXPECT_EQ(answer.status, 400) << answer.body;
  EXPECT_EQ(detail_of(answer),
            "新位置不能在当前产物目录内部，也不能是它的上级目录，请换一个独立目录");
  // A name that merely begins like the old folder's is a folder of its own.
  TempDir disk;
  EXPECT_EQ(migrate((disk / "外").string()).status, 200);
  EXPECT_EQ(wait_for_end()["status"], "done");
}

TEST_F(Migration, BusyWorkIsWaitedFor) {
  const std::int64_t id = make_project("灯塔");
  TempDir disk;
  const std::string target = disk.path().string();

  // A job still queued or running would write into the old folder after the copy.
  const auto job = state().db.create_job_if_idle(id, "audio", false);
  ASSERT_TRUE(job);
  auto refused = migrate(target);
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_EQ(detail_of(refused), "还有任务在跑，等它们结束再迁移");
  EXPECT_EQ(status()["status"], "idle");
  state().db.mark_orphan_jobs_failed();

  ASSERT_TRUE(state().content_gens.register_generation(id, "灯塔", CHANNEL, topic_dir("灯塔")));
  refused = migrate(target);
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_EQ(detail_of(refused), "还有脚本正在生成，等它结束再迁移");
  EXPECT_EQ(status()["status"], "idle");
  state().content_gens.unregister(id);

  // Another move: the one running is not disturbed.
  state().migration.update(Json{{"status", "running"}, {"source", "甲"}, {"target", "乙"}});
  refused = migrate(target);
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_EQ(detail_of(refused), "已有一个迁移任务在进行中");
  EXPECT_EQ(status()["target"], "乙");
  state().migration.update(Json{{"status", "idle"}});

  EXPECT_FALSE(fs::exists(disk / "产物"));
  EXPECT_FALSE(pointer());
}

// A file of the new place that cannot be written: the move ends in "error" saying which file,
// the old folder and the pointer stay, writing is allowed again and the move can be retried.
TEST_F(Migration, ACopyThatFailsPartWayLeavesTheOldFolderInCharge) {
  make_project("灯塔");
  make_project("渡口");
  write_file(topic_dir("灯塔") / "content.md", "# 灯塔\n");
  write_file(topic_dir("渡口") / "content.md", "# 渡口\n");
  write_file(topic_dir("渡口") / "images" / "s_01.png", std::string(500, 'p'));
  const auto before = files_below(products());
  TempDir disk;
  // A folder where a file must go cannot be written, whoever runs the tests.
  const fs::path blocker = disk / "产物" / CHANNEL / "渡口" / "content.md";
  fs::create_directories(blocker);

  ASSERT_EQ(migrate(disk.path().string()).status, 200);
  const Json end = wait_for_end();
  EXPECT_EQ(end["status"], "error");
  EXPECT_EQ(end["phase"], "");
  EXPECT_EQ(end["needs_restart"], false);
  const std::string message = end["message"];
  EXPECT_EQ(message.rfind("迁移失败：无法写入文件: " + blocker.string() + ": ", 0), 0u) << message;
  EXPECT_NE(message.find("。原数据未受影响。"), std::string::npos) << message;

  EXPECT_EQ(files_below(products()), before);
  EXPECT_FALSE(pointer());
  EXPECT_EQ(json_of(call("GET", "/api/settings/data-location"))["pending_restart"], false);
  EXPECT_EQ(call("POST", "/api/projects/1/brief", R"({"brief": "b"})").status, 200);

  fs::remove(blocker);
  ASSERT_EQ(migrate(disk.path().string()).status, 200);
  const Json retried = wait_for_end();
  EXPECT_EQ(retried["status"], "done") << retried.dump();
  EXPECT_EQ(pointer(), (disk / "产物").string());
  EXPECT_FALSE(fs::exists(products()));
}

TEST_F(Migration, AMissingProductsFolderStillSwitchesThePointer) {
  fs::remove_all(products());
  TempDir disk;
  auto started = migrate(disk.path().string());
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(json_of(started)["total_bytes"], 0);
  const Json end = wait_for_end();
  EXPECT_EQ(end["status"], "done") << end.dump();
  EXPECT_EQ(end["message"], DONE_MESSAGE);
  EXPECT_EQ(pointer(), (disk / "产物").string());
}

// The workbench going away in the middle of a copy: the move's thread is stopped and waited for
// (a thread left running on freed state would crash), and the pointer still names a folder that
// holds every file.
TEST_F(Migration, AShutdownDuringTheCopyLeavesTheDataWhereThePointerSays) {
  make_two_topics();
  const auto before = files_below(products());
  TempDir disk;
  ASSERT_EQ(migrate(disk.path().string()).status, 200);
  app_.reset();
  const fs::path in_charge = pointer() ? disk / "产物" : products();
  EXPECT_EQ(files_below(in_charge), before);
}

} // namespace
} // namespace tellvane::workbench
