// Batches of real productions: the workbench runs as a process of its own, its pipelines
// against the cloud simulator. One topic's image service fails and only that topic fails; the
// workbench killed in the middle of a batch and started again finishes the rest, and the
// simulator's record shows that no paid request was made twice.

#include "common/child.h"
#include "common/cloudsim.h"
#include "common/ports.h"
#include "common/temp_dir.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/json_file.h"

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

// Drives the built workbench as a child process against the cloud simulator and checks batch
// production end to end. The fixture writes a home whose .env holds the same fixed keys and
// simulator variables it passes to the child, starts the workbench on a free port, creates topics
// over HTTP with a script written into each topic's folder, and polls a batch until a predicate
// holds. Tests then compare topic statuses, look for .mp4 files under each topic's 发布 folder and
// count requests in the simulator's record. TearDown kills every process descended from the
// workbench, plus those recorded before a deliberate kill, so no pipeline child outlives the test.
constexpr const char* CHANNEL = "双人讲故事";

// Every process started below `root`, however it grouped itself.
std::set<pid_t> descendants(pid_t root) {
  // Maps every live pid to its parent pid, then grows the set outward from root's direct children;
  // membership follows parent links, not process groups, and root itself is not in the result.
  std::map<pid_t, pid_t> parent;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Only numeric entries under /proc are processes; others such as self are skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that exits between listing and reading gives an empty string, which the next check
    // skips.
    const std::string stat = files::read_text(entry.path() / "stat").value_or("");
    // The command name in parentheses may itself contain ')', so the last one is taken; a space,
    // the state letter and a space follow it, putting the parent pid at close + 4. Example: "123
    // (sh) S 45 ..." has close at 7 and reads 45 from offset 11.
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    parent[std::stoi(name)] = std::atoi(stat.c_str() + close + 4);
  }
  std::set<pid_t> tree;
  // Full passes repeat until one adds nothing, because the map is ordered by pid and a descendant
  // can come before its parent in that order.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, ppid] : parent)
      if ((ppid == root || tree.count(ppid)) && tree.insert(pid).second) grew = true;
  }
  return tree;
}

// A short two-voice script whose one scene prompt names the topic, so the image requests of
// each topic can be told apart in the simulator's record.
std::string script(const std::string& title, const std::string& scene) {
  // The title also appears in the meta line and both cover prompts; the scene text appears only in
  // the one numbered scene prompt.
  return "# " + title + "\n\n## Meta\n- 推荐发布标题: " + title + "\n\n## 对话脚本\n【男】今天讲" +
         title + "。\n【女】它在海边站了很多年。\n\n" + "## 图片提示词\n### 横屏封面图\n" + title +
         "，海边，标题「" + title + "」\n### 竖屏封面图\n" + title + "特写，竖版\n### 场景图\n1. " +
         scene + "\n";
}

// Members are destroyed in reverse order, so run_ goes before the simulator and the home directory
// it uses.
class BatchProduction : public ::testing::Test {
protected:
  void SetUp() override {
    // The channel named by CHANNEL must exist among these copied templates for project creation to
    // accept it.
    fs::copy(fs::path(TELLVANE_SOURCE_ROOT) / "installer/模板文件", home_ / "模板文件",
             fs::copy_options::recursive);
    // The home's own settings point at the simulator, so nothing a child reads leads outside.
    std::string settings;
    // Each setting goes both into the home's .env and into env_, which every start passes to the
    // child, so both sources agree.
    for (const auto& [name, value] :
         std::vector<std::pair<std::string, std::string>>{{"VOLC_TTS_APP_KEY", "demo-app"},
                                                          {"VOLC_TTS_ACCESS_KEY", "demo-access"},
                                                          {"VOLC_TTS_ACTION", "3"},
                                                          {"VOLC_TTS_RANDOM_ORDER", "false"},
                                                          {"ARK_API_KEY", "ark-batch-key"},
                                                          {"IMAGE_PROVIDER", "ark"},
                                                          {"COVER_DURATION", "2"},
                                                          {"DEEPSEEK_API_KEY", "sk-test"}}) {
      settings += name + "=" + value + "\n";
      env_.push_back({name, value});
    }
    for (const auto& [name, value] : sim_.variables()) {
      settings += name + "=" + value + "\n";
      env_.push_back({name, value});
    }
    testing::write_file(home_ / ".env", settings);
  }
  void TearDown() override {
    // The live tree catches pipelines spawned since any snapshot; orphans_ adds children of a
    // killed workbench, which were reparented and can no longer be reached from its pid.
    if (run_) orphans_.merge(descendants(run_->process().pid()));
    // Killing a pid that already exited just fails; the result is ignored.
    for (pid_t pid : orphans_)
      ::kill(pid, SIGKILL);
  }

  // An ASSERT inside a void helper returns only from the helper, so the caller keeps going after a
  // failed control call.
  void sim_call(const std::string& method, const std::string& path, const std::string& body) {
    http::Request request;
    request.method = method;
    request.url = sim_.base_url() + path;
    request.body = body;
    ASSERT_EQ(http::perform(request).status, 200) << path;
  }
  void start_workbench() {
    // A fresh port on every start, so the restart does not depend on the killed workbench's port
    // being free again.
    port_ = testing::free_port_run(2);
    run_.emplace(std::vector<std::string>{"--home", home_.path().string(), "--no-browser", "--port",
                                          std::to_string(port_)},
                 env_);
    // The child's output is the only clue when the workbench never answers.
    ASSERT_TRUE(testing::wait_for_ping(base(), 60s)) << run_->output();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  http::Response call(const std::string& method, const std::string& path,
                      const std::string& body = "") {
    http::Request request;
    request.method = method;
    request.url = base() + path;
    request.body = body;
    request.timeout_seconds = 60;
    if (!body.empty()) request.headers = {{"Content-Type", "application/json"}};
    return http::perform(request);
  }
  // An unparsable body becomes a default Json instead of a parse error.
  static Json json(const http::Response& response) {
    return json_file::parse(response.body).value_or(Json());
  }
  std::int64_t topic(const std::string& name, const std::string& scene) {
    // The project is created first, and only then is content.md written into its folder under
    // 产物/<channel>/<name>.
    auto response = call("POST", "/api/projects",
                         json_file::dump(Json{{"topic_name", name}, {"template", CHANNEL}}, -1));
    EXPECT_EQ(response.status, 200) << response.body;
    testing::write_file(home_ / "产物" / CHANNEL / name / "content.md", script(name, scene));
    return json(response)["id"].get<std::int64_t>();
  }
  Json batch(std::int64_t id) { return json(call("GET", "/api/batches/" + std::to_string(id))); }
  // Waits, generously, for `holds`; the batch as last read.
  Json wait_for(std::int64_t id, const std::function<bool(const Json&)>& holds) {
    Json last;
    // 3000 polls 200 ms apart give about ten minutes, room for real encoding of several topics.
    for (int i = 0; i < 3000; ++i) {
      last = batch(id);
      if (holds(last)) return last;
      std::this_thread::sleep_for(200ms);
    }
    // The last read is still returned, so the caller's checks show the state the batch was stuck
    // in.
    ADD_FAILURE() << "batch " << id << " never got there: " << last.dump(2)
                  << (run_ ? run_->output() : "");
    return last;
  }
  static std::vector<std::string> statuses(const Json& batch) {
    std::vector<std::string> out;
    // Tests compare these positionally against the order the topics were given in project_ids.
    for (const auto& t : batch["topics"])
      out.push_back(t["status"]);
    return out;
  }
  bool has_video(const std::string& topic) {
    std::error_code ec;
    // The error_code overload makes a missing 发布 folder count as no video instead of throwing.
    for (const auto& entry : fs::directory_iterator(home_ / "产物" / CHANNEL / topic / "发布", ec))
      if (entry.path().extension() == ".mp4") return true;
    return false;
  }
  // How often each image prompt was asked for.
  std::map<std::string, int> image_requests() {
    std::map<std::string, int> out;
    // Counted per exact prompt text; requests whose body is not an object are left out.
    for (const auto& request : sim_.requests_of("ark_images"))
      if (request["body"].is_object()) ++out[request["body"].value("prompt", std::string())];
    return out;
  }

  testing::TempDir home_;
  testing::CloudSim sim_;
  std::vector<std::pair<std::string, std::string>> env_;
  int port_ = 0;
  // Empty between the kill and the restart; TearDown looks at it only when set.
  std::optional<testing::ChildRun> run_;
  // Pids snapshotted before a deliberate kill, killed again in TearDown.
  std::set<pid_t> orphans_;
};

TEST_F(BatchProduction, AServiceFailingForOneTopicFailsOnlyThatTopic) {
  start_workbench();
  const std::vector<std::int64_t> ids = {topic("灯塔", "夜晚的灯塔"),
                                         topic("断桥", "断桥残雪的湖面"),
                                         topic("渡口", "清晨的渡口"), topic("钟楼", "古城钟楼")};
  // The image service refuses every picture of the second topic, and only those.
  sim_.add_fault(Json{{"service", "ark_images"},
                      {"kind", "image_error"},
                      {"status", 500},
                      {"prompt_contains", "断桥残雪"},
                      {"times", 50}});
  // The fault is in place before the batch exists, so every image request of 断桥 meets it.
  auto made = call("POST", "/api/batches", Json{{"project_ids", ids}, {"steps", "full"}}.dump());
  ASSERT_EQ(made.status, 200) << made.body;
  const Json done =
      wait_for(json(made)["id"], [](const Json& b) { return b["status"] == "finished"; });
  EXPECT_EQ(statuses(done), (std::vector<std::string>{"done", "failed", "done", "done"}))
      << done.dump(2);
  // Index 1 is 断桥, the only topic whose scene prompt contains the fault's substring.
  const Json& failed = done["topics"][1];
  EXPECT_FALSE(failed["error"].get<std::string>().empty()) << failed.dump();
  EXPECT_FALSE(failed["hint"].get<std::string>().empty()) << failed.dump();
  for (const char* name : {"灯塔", "渡口", "钟楼"})
    EXPECT_TRUE(has_video(name)) << name;
  EXPECT_FALSE(has_video("断桥"));
  // Its log stays readable from the report.
  const auto log =
      call("GET", "/api/jobs/" + std::to_string(failed["job_id"].get<int>()) + "/events");
  EXPECT_THAT(log.body, HasSubstr("断桥"));
  // Four requests for four topics: the failing topic was voiced too, and no topic was voiced
  // twice.
  EXPECT_EQ(sim_.requests_of("podcast").size(), 4u) << "one podcast per topic";
}

TEST_F(BatchProduction, KilledMidBatchTheRestartFinishesTheRestAndPaysForNothingTwice) {
  // Slow enough speech that the second topic is still being voiced when the kill comes.
  sim_call("POST", "/_sim/latency", R"({"delays_ms": {"podcast": 6000}})");
  start_workbench();
  const std::vector<std::int64_t> ids = {topic("灯塔", "夜晚的灯塔"), topic("断桥", "断桥边的柳树"),
                                         topic("渡口", "清晨的渡口")};
  auto made = call("POST", "/api/batches", Json{{"project_ids", ids}}.dump());
  ASSERT_EQ(made.status, 200) << made.body;
  const std::int64_t id = json(made)["id"];
  // The kill must land while the second topic's slow podcast request has reached the simulator
  // (two in all) and the third has not started.
  const Json midway = wait_for(id, [&](const Json& b) {
    return statuses(b) == std::vector<std::string>{"done", "running", "queued"} &&
           sim_.requests_of("podcast").size() == 2;
  });
  const std::int64_t interrupted_job = midway["topics"][1]["job_id"];

  // Taken before the kill: once the workbench dies its children are reparented, and descendants
  // can no longer find them.
  orphans_ = descendants(run_->process().pid());
  ::kill(run_->process().pid(), SIGKILL);
  run_->wait();
  // Resetting lets start_workbench emplace a new run and keeps TearDown from reading the dead pid.
  run_.reset();
  // The restarted workbench should not wait out the six-second delay again.
  sim_call("DELETE", "/_sim/latency", "");

  start_workbench();
  // The same batch id is polled after the restart, read from the database kept in the same home.
  const Json done = wait_for(id, [](const Json& b) { return b["status"] == "finished"; });
  // The interrupted topic ends failed instead of being produced again; only 渡口 still runs.
  EXPECT_EQ(statuses(done), (std::vector<std::string>{"done", "failed", "done"})) << done.dump(2);
  const Json& failed = done["topics"][1];
  EXPECT_EQ(failed["job_id"], interrupted_job) << "the interrupted topic was not started again";
  EXPECT_THAT(failed["error"].get<std::string>(), HasSubstr("工作台在制作途中退出"));
  const auto log = call("GET", "/api/jobs/" + std::to_string(interrupted_job) + "/events");
  // The log written before the kill survives under the same job id.
  EXPECT_THAT(log.body, HasSubstr("[audio] 阶段开始"));
  EXPECT_TRUE(has_video("灯塔"));
  EXPECT_TRUE(has_video("渡口"));

  // Three: one per topic, so the restart made none again for 断桥.
  EXPECT_EQ(sim_.requests_of("podcast").size(), 3u) << "each topic voiced once";
  // Each prompt once: no topic's images were drawn again after the restart.
  for (const auto& [prompt, times] : image_requests())
    EXPECT_EQ(times, 1) << prompt;
}

} // namespace
} // namespace tellvane
