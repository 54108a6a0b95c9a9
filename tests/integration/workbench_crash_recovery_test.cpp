// The workbench killed outright while a production job and a script generation are running, then
// started again on the same home: the job is ended as failed with its log still readable, the
// generation is not shown as running for ever, and the database is sound.

#include "common/child.h"
#include "common/cloudsim.h"
#include "common/ports.h"
#include "common/temp_dir.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/json_file.h"
#include "support/sqlite.h"

#include <csignal>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <thread>

namespace tellvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Every process started below `root`, however it grouped itself.
std::set<pid_t> descendants(pid_t root) {
  // Builds a snapshot of pid to parent pid from /proc. In each stat line the parent follows the
  // last ')' plus a space, the state letter and another space. For "123 (sh) S 45 …", close+4
  // lands on "45". rfind is used because a process name may itself contain ')' or spaces.
  std::map<pid_t, pid_t> parent;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = files::read_text(entry.path() / "stat").value_or("");
    const auto close = stat.rfind(')');
    // A process that exits mid-scan leaves an empty or short stat, and is skipped rather than
    // misread.
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    parent[std::stoi(name)] = std::atoi(stat.c_str() + close + 4);
  }
  std::set<pid_t> tree;
  // Repeats until a pass adds nothing, because map order by pid does not put parents before
  // children. `root` itself is never in the result.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, ppid] : parent)
      if ((ppid == root || tree.count(ppid)) && tree.insert(pid).second) grew = true;
  }
  return tree;
}

class CrashRecovery : public ::testing::Test {
protected:
  void SetUp() override {
    fs::copy(fs::path(TELLVANE_SOURCE_ROOT) / "installer/模板文件", home_ / "模板文件",
             fs::copy_options::recursive);
    // The home's own settings point at the simulator, so nothing a child reads leads outside.
    std::string settings = "VOLC_TTS_APP_KEY=demo-app\nVOLC_TTS_ACCESS_KEY=demo-access\n"
                           "VOLC_TTS_ACTION=3\nDEEPSEEK_API_KEY=sk-test\n";
    // The same keys go both into the child's environment and into the home's .env, so the two
    // sources of settings agree.
    env_ = {{"VOLC_TTS_APP_KEY", "demo-app"},
            {"VOLC_TTS_ACCESS_KEY", "demo-access"},
            {"VOLC_TTS_ACTION", "3"},
            {"DEEPSEEK_API_KEY", "sk-test"}};
    for (const auto& [name, value] : sim_.variables()) {
      settings += name + "=" + value + "\n";
      env_.push_back({name, value});
    }
    testing::write_file(home_ / ".env", settings);
    // Slow enough services that both pieces of work are still running when the kill comes.
    sim_call("POST", "/_sim/latency", R"({"delays_ms": {"podcast": 20000, "chat": 60000}})");
  }
  void TearDown() override {
    // Children that outlive the SIGKILLed workbench would otherwise keep running after the test;
    // their pids were recorded before the kill.
    for (pid_t pid : orphans_)
      ::kill(pid, SIGKILL);
  }

  void sim_call(const std::string& method, const std::string& path, const std::string& body) {
    http::Request request;
    request.method = method;
    request.url = sim_.base_url() + path;
    request.body = body;
    // An ASSERT in this void helper returns only from the helper, not from the test.
    ASSERT_EQ(http::perform(request).status, 200) << path;
  }
  void start_workbench() {
    port_ = testing::free_port_run(2);
    run_.emplace(std::vector<std::string>{"--home", home_.path().string(), "--no-browser", "--port",
                                          std::to_string(port_)},
                 env_);
    // The workbench counts as up only once it answers the ping within 60 s; its output is shown on
    // failure.
    ASSERT_TRUE(testing::wait_for_ping(base(), 60s)) << run_->output();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  http::Response call(const std::string& method, const std::string& path,
                      const std::string& body = "", long timeout_seconds = 60) {
    http::Request request;
    request.method = method;
    request.url = base() + path;
    request.body = body;
    request.timeout_seconds = timeout_seconds;
    // The JSON content type is sent only when there is a body.
    if (!body.empty()) request.headers = {{"Content-Type", "application/json"}};
    return http::perform(request);
  }
  Json json(const http::Response& response) {
    // A body that does not parse becomes an empty Json value instead of failing here.
    return json_file::parse(response.body).value_or(Json());
  }
  std::int64_t create_project(const std::string& topic) {
    auto response =
        call("POST", "/api/projects",
             json_file::dump(Json{{"topic_name", topic}, {"template", "双人讲故事"}}, -1));
    EXPECT_EQ(response.status, 200) << response.body;
    return json(response)["id"].get<std::int64_t>();
  }
  // Waits for `done` to hold, polling.
  static bool eventually(const std::function<bool()>& done) {
    // 1200 polls of 100 ms give at most about 120 s.
    for (int i = 0; i < 1200; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  testing::TempDir home_;
  testing::CloudSim sim_;
  std::vector<std::pair<std::string, std::string>> env_;
  int port_ = 0;
  std::optional<testing::ChildRun> run_;
  std::set<pid_t> orphans_;
};

TEST_F(CrashRecovery, KilledMidJobAndMidGenerationTheRestartEndsBothAndTheDatabaseIsSound) {
  start_workbench();
  const std::int64_t producing = create_project("灯塔");
  // The script is written straight into the topic folder, so the audio step has dialogue to voice.
  testing::write_file(
      home_ / "产物/双人讲故事/灯塔/content.md",
      "# 灯塔\n\n## 对话脚本\n【男】灯塔亮了一百零三年。\n【女】从来没有熄灭过。\n");
  auto started = call("POST", "/api/projects/" + std::to_string(producing) + "/jobs",
                      R"({"steps": ["audio"]})");
  ASSERT_EQ(started.status, 200) << started.body;
  const std::int64_t job = json(started)["id"].get<std::int64_t>();
  const fs::path job_log = home_ / "data/jobs" / (std::to_string(job) + ".log");
  // The simulator's 20 s podcast delay keeps the job inside the audio stage once this line is
  // logged.
  ASSERT_TRUE(eventually([&] {
    return files::read_text(job_log).value_or("").find("[audio] 阶段开始") != std::string::npos;
  })) << files::read_text(job_log).value_or("(no log)");

  const std::int64_t writing = create_project("渡口");
  const std::string generate = "/api/projects/" + std::to_string(writing) + "/content/generate";
  // The generation answers only when it ends, which the kill prevents.
  std::thread generation([this, generate] {
    // The request blocks until the workbench dies. The dropped connection's exception is swallowed
    // so that it does not escape the thread.
    try {
      call("POST", generate, R"({"brief": "老渡口的船工换了三代人。"})", 120);
    } catch (const std::exception&) {
    }
  });
  // The result is only asserted after join: returning early would destroy a joinable std::thread,
  // which terminates the process.
  const bool generating = eventually([&] {
    return json(call("GET", generate + "/status"))["running"] == true &&
           !sim_.requests_of("chat").empty();
  });
  // The log is read before the kill, to show the stage start was written by the first workbench.
  const std::string log_before = files::read_text(job_log).value_or("");

  // Descendants are collected while they still have the workbench as parent; after the kill they
  // are reparented and could no longer be found.
  orphans_ = descendants(run_->process().pid());
  ::kill(run_->process().pid(), SIGKILL);
  run_->wait();
  generation.join();
  ASSERT_TRUE(generating);
  // Resetting frees run_ so start_workbench can emplace a new child on the same home.
  run_.reset();

  start_workbench();
  const Json latest =
      json(call("GET", "/api/projects/" + std::to_string(producing) + "/jobs/latest"))["job"];
  EXPECT_EQ(latest["id"], job);
  EXPECT_EQ(latest["status"], "failed");
  const auto replay = call("GET", "/api/jobs/" + std::to_string(job) + "/events");
  EXPECT_EQ(replay.status, 200);
  EXPECT_THAT(replay.body, HasSubstr("[audio] 阶段开始"));
  // The replayed event stream ends with a done event even though the job's process was killed.
  EXPECT_THAT(replay.body, HasSubstr(R"("done":true)"));
  EXPECT_THAT(log_before, HasSubstr("[audio] 阶段开始"));

  const Json status = json(call("GET", generate + "/status"));
  EXPECT_EQ(status["running"], false) << status.dump();
  const Json content = json(call("GET", "/api/projects/" + std::to_string(writing) + "/content"));
  EXPECT_EQ(content["generating"], false);
  EXPECT_TRUE(content["content_generate"].is_null() ||
              content["content_generate"]["status"] != "running")
      << content["content_generate"].dump();
  // The project is free again: a new job may start.
  EXPECT_EQ(
      call("POST", "/api/projects/" + std::to_string(producing) + "/jobs", R"({"dry_run": true})")
          .status,
      200);

  // A clean shutdown with exit code 0 must come before the database is opened for the check.
  EXPECT_EQ(call("POST", "/api/shutdown").status, 200);
  EXPECT_EQ(run_->wait(), 0);
  sqlite::Connection db(home_ / "data/app.db");
  EXPECT_EQ(db.query("PRAGMA integrity_check").at(0).begin().value(), "ok");
}

} // namespace
} // namespace tellvane
