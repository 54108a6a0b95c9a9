// Batches over real HTTP with a shell script standing in for the pipeline child: which topics
// start, in which order and how many at once, what is skipped and why, how a stop leaves the
// rest, how a second batch waits, and an old database taking the batch tables.

#include "common/cloudsim.h"
#include "common/temp_dir.h"
#include "storage/batch_store.h"
#include "storage/config.h"
#include "storage/templates.h"
#include "support/http_client.h"
#include "support/json_file.h"
#include "support/sqlite.h"
#include "support/text.h"
#include "workbench/served_app.h"

#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thread>

namespace tellvane::workbench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Runs the workbench in process with a shell script as its pipeline command, so what each topic
// does follows from its name and a few marker files in the home. The fixture clears every known
// setting, creates a video and an article channel, serves the app, creates projects directly in
// its database and drives batches over HTTP, polling a batch until a predicate holds. The script
// appends each start to starts.txt, which tests read to see what was launched with which steps;
// release files end the slow topics, and TearDown writes one for every topic that started. The
// last test opens a database made before batches existed through the stores directly.
constexpr const char* VIDEO = "视频频道";
// Article-mode channel, used where steps must fit the channel's mode.
constexpr const char* ARTICLE = "图文频道";

// The stand-in pipeline, by topic name ($1): "慢…" runs until the file release-<topic> appears
// (or it is stopped) and starts its video once drawn-<topic> appears, "坏…" fails the way the
// pipeline does, "挤…" finds the image slots taken once, the rest succeed after one paid retry.
// Every start is written down in starts.txt.
const char* const kChild = R"(
topic="$1"
echo "$*" >> starts.txt
case "$topic" in
  慢*) said=
       while [ ! -f "release-$topic" ]; do
         if [ -z "$said" ] && [ -f "drawn-$topic" ]; then echo "[video] 阶段开始 · 合成横屏视频"; said=1; fi
         sleep 0.05
       done ;;
  坏*) echo "[audio] 阶段开始 · 生成播客音频 ..."; echo "运行失败: 语音服务拒绝连接" >&2; exit 1 ;;
  挤*) if [ ! -f "squeezed-$topic" ]; then touch "squeezed-$topic"
         echo "[images] ⛔ 并发受限，任务终止：图片生成全局槽位已满（2 路并发上限），请等正在生图的任务跑完再发起"
         exit 2; fi ;;
esac
echo "  [retry] 全局付费重试 1/4 · 豆包配音"
echo "[audio] 阶段完成"
)";

// Member order matters: home_ outlives everything, env_ is restored before reload_ re-reads the
// settings, and app_ is destroyed first.
class BatchQueue : public ::testing::Test {
protected:
  void SetUp() override {
    testing::make_channel(home_ / "模板文件", VIDEO);
    testing::make_channel(home_ / "模板文件", ARTICLE,
                          R"({"mode": "article", "release_tags": "#t"})");
    env_.set("VIDEO_MAKER_HOME", home_.path().string());
    // Every known setting is unset for the test, so nothing from the surrounding environment
    // reaches the app; env_ restores them afterwards.
    for (auto key : config::SETTINGS_KEYS)
      env_.set(std::string(key), std::nullopt);
    env_.set("DEFAULT_TEMPLATE", VIDEO);
    // Loaded after DEFAULT_TEMPLATE and the home are set, so both are seen.
    config::load();
    // starts.txt exists empty, so starts() can read it before any child ran.
    testing::write_file(home_ / "starts.txt", "");
    serve();
  }
  void TearDown() override {
    // Whatever still waits for its release file is let go, so the workbench ends quickly.
    release_all();
    // The app stops only after every waiting child has its release file, so it does not wait on
    // them.
    app_.reset();
  }

  void serve() {
    auto paths = AppPaths::for_home(home_.path(), TELLVANE_EXECUTABLE);
    // From a file: the runner echoes the command line into the log, which must stay one line.
    testing::write_file(home_ / "child.sh", kChild);
    // The runner appends the topic and its flags, which the script records as $*; the script
    // writes starts.txt and reads marker files relative to its working directory, the same files
    // tests reach under home_.
    paths.pipeline_command = {"sh", (home_ / "child.sh").string()};
    app_.emplace(paths);
  }
  void set_concurrency(const std::string& n) {
    // Re-reading the runtime config makes the next batch take the new limit, as
    // made["concurrency"] shows; env_ restores the variable afterwards.
    env_.set("BATCH_CONCURRENCY", n);
    config::reload_runtime_config();
  }

  http::Response call(const std::string& method, const std::string& path,
                      const std::string& body = "") {
    http::Request request;
    request.method = method;
    request.url = "http://127.0.0.1:" + std::to_string(app_->port()) + path;
    request.body = body;
    request.timeout_seconds = 60;
    if (!body.empty()) request.headers = {{"Content-Type", "application/json"}};
    return http::perform(request);
  }
  static Json json_of(const http::Response& response) {
    return json_file::parse(response.body).value_or(Json());
  }

  // A topic with its script (or only its material, or nothing) in a channel.
  enum class Writing { script, material, nothing };
  std::int64_t topic(const std::string& name, Writing writing = Writing::script,
                     const std::string& channel = VIDEO) {
    // Created straight in the database, not over HTTP; the folder is filled by hand: a script
    // gives content.md, material only brief.md, nothing an empty folder.
    const auto row = app_->app().state().db.create_project(name, channel);
    const fs::path root = home_ / "产物" / channel / name;
    fs::create_directories(root);
    if (writing == Writing::script) testing::write_file(root / "content.md", "# " + name + "\n");
    if (writing == Writing::material) testing::write_file(root / "brief.md", "素材\n");
    return row["id"].get<std::int64_t>();
  }

  Json create(const std::vector<std::int64_t>& ids, const std::string& steps = "full") {
    // A failed status is recorded as a failure, but the parsed body is still returned to the
    // caller.
    auto response =
        call("POST", "/api/batches", Json{{"project_ids", ids}, {"steps", steps}}.dump());
    EXPECT_EQ(response.status, 200) << response.body;
    return json_of(response);
  }
  Json batch(std::int64_t id) { return json_of(call("GET", "/api/batches/" + std::to_string(id))); }
  static std::vector<std::string> statuses(const Json& batch) {
    std::vector<std::string> out;
    for (const auto& t : batch["topics"])
      out.push_back(t["status"]);
    return out;
  }
  // Waits (generously) until the batch satisfies `holds`; the batch as last read.
  Json wait_for(std::int64_t id, const std::function<bool(const Json&)>& holds) {
    Json last;
    // 1200 polls 50 ms apart give about one minute.
    for (int i = 0; i < 1200; ++i) {
      last = batch(id);
      if (holds(last)) return last;
      std::this_thread::sleep_for(50ms);
    }
    // The last read is still returned, so the caller's checks show where the batch stopped.
    ADD_FAILURE() << "batch " << id << " never got there: " << last.dump(2);
    return last;
  }
  Json wait_for_statuses(std::int64_t id, const std::vector<std::string>& wanted) {
    return wait_for(id, [&](const Json& b) { return statuses(b) == wanted; });
  }
  void release(const std::string& topic) { testing::write_file(home_ / ("release-" + topic), ""); }
  void release_all() {
    for (const auto& started : starts())
      release(started.substr(0, started.find(' ')));
  }
  // The child's starts, one line each: "<topic> --template <channel> --steps …".
  std::vector<std::string> starts() const {
    std::vector<std::string> out;
    // Empty lines are dropped, so an untouched starts.txt yields no starts.
    for (auto& line : text::split_lines(testing::read_file(home_ / "starts.txt")))
      if (!line.empty()) out.push_back(line);
    return out;
  }

  testing::TempDir home_;
  // Declared before env_, so that the settings are re-read after the variables are restored.
  struct ReloadAfterRestore {
    ~ReloadAfterRestore() { config::reload_runtime_config(); }
  } reload_;
  testing::ScopedEnv env_;
  // Optional so TearDown can stop the app before the home and the environment go.
  std::optional<testing::ServedApp> app_;
};

TEST_F(BatchQueue, TopicsRunOneAfterAnotherAndEachEndIsReported) {
  const auto a = topic("慢甲"), b = topic("坏乙"), c = topic("丙", Writing::material),
             d = topic("丁文", Writing::script, ARTICLE);
  // A slow topic, one that fails, one with only material and one on the article channel, in that
  // order.
  const Json made = create({a, b, c, d});
  EXPECT_EQ(made["status"], "running");
  // The batch answers running at once and starts only its first topic.
  wait_for_statuses(made["id"], {"running", "queued", "queued", "queued"});
  // The default limit is one production at a time: nothing else starts while 慢甲 runs.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(statuses(batch(made["id"])),
            (std::vector<std::string>{"running", "queued", "queued", "queued"}));
  // Releasing 慢甲 lets the other three run one after another.
  release("慢甲");
  const Json done = wait_for(made["id"], [](const Json& b) { return b["status"] == "finished"; });
  // 坏乙 fails through its exit code 1; the others exit 0.
  EXPECT_EQ(statuses(done), (std::vector<std::string>{"done", "failed", "done", "done"}));

  EXPECT_THAT(starts(),
              ::testing::ElementsAre(
                  "慢甲 --template 视频频道 --steps full", "坏乙 --template 视频频道 --steps full",
                  // Only material: the script is written first.
                  "丙 --template 视频频道 --steps content audio subtitles images covers video",
                  "丁文 --template 图文频道 --steps full"));
  const Json& failed = done["topics"][1];
  // The child's stderr line is "运行失败: 语音服务拒绝连接", and only the text after the prefix is kept as the
  // error.
  EXPECT_EQ(failed["error"], "语音服务拒绝连接");
  EXPECT_FALSE(failed["hint"].get<std::string>().empty());
  // Retries are counted from "[retry]" lines: 坏乙 exits before printing one, every other child
  // prints exactly one.
  EXPECT_EQ(failed["retries"], 0);
  for (int i : {0, 2, 3}) {
    const Json& t = done["topics"][i];
    EXPECT_EQ(t["retries"], 1) << t.dump();
    EXPECT_TRUE(t["error"].is_null()) << t.dump();
  }
  for (const auto& t : done["topics"]) {
    // The page links each topic to its job's log and products.
    const auto job = app_->app().state().db.get_job(t["job_id"].get<std::int64_t>());
    ASSERT_TRUE(job) << t.dump();
    EXPECT_EQ((*job)["project_id"], t["project_id"]);
    EXPECT_TRUE(t["seconds"].is_number()) << t.dump();
  }
  // With a limit of one, each topic starts at or after the previous one's finish.
  for (std::size_t i = 1; i < 4; ++i)
    EXPECT_GE(done["topics"][i]["started_at"].get<double>(),
              done["topics"][i - 1]["finished_at"].get<double>())
        << "topic " << i << " started before the one before it ended";
  EXPECT_EQ(done["counts"], (Json{{"queued", 0},
                                  {"running", 0},
                                  {"done", 3},
                                  {"failed", 1},
                                  {"skipped", 0},
                                  {"cancelled", 0}}));
}

TEST_F(BatchQueue, TopicsThatCannotBeMadeAreSkippedWithTheirReason) {
  const auto trashed = topic("旧");
  // Trashed after creation, so the project still has its script and its only fault is being in the
  // trash.
  app_->app().state().db.move_project_to_trash(trashed);
  const auto empty = topic("空", Writing::nothing);
  const auto video = topic("视频稿");
  const auto article = topic("图文稿", Writing::script, ARTICLE);
  struct Case {
    const char* name;
    std::vector<std::int64_t> ids;
    std::string steps;
    // Reasons are matched as substrings, in the order of ids.
    std::vector<std::string> reasons; // per topic, a part of it
  } cases[] = {
      {"in the trash", {trashed}, "full", {"回收站"}},
      {"neither script nor material", {empty}, "full", {"没有文案也没有素材"}},
      {"article steps on a video channel", {video}, "article", {"视频频道不能只做图文"}},
      {"video steps on an article channel", {article}, "video", {"图文频道没有视频可做"}},
      {"a project that never existed", {987654}, "full", {"主题不存在"}},
      {"twice in one list", {empty, empty}, "full", {"没有文案也没有素材", "出现了两次"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json made = create(c.ids, c.steps);
    // Every listed id gets a row, the duplicate and the unknown id included.
    ASSERT_EQ(made["topics"].size(), c.reasons.size());
    for (std::size_t i = 0; i < c.reasons.size(); ++i) {
      // Skipped already in the creation response, before any scheduling.
      EXPECT_EQ(made["topics"][i]["status"], "skipped");
      EXPECT_THAT(made["topics"][i]["reason"].get<std::string>(), HasSubstr(c.reasons[i]));
    }
    // A batch of only skipped topics must still reach finished, or the next case's batch would
    // wait behind it.
    wait_for(made["id"], [](const Json& b) { return b["status"] == "finished"; });
  }
  // None of the six batches started a child.
  EXPECT_TRUE(starts().empty());
}

TEST_F(BatchQueue, ATopicBusyElsewhereIsSkippedAndNeverStartedTwice) {
  const auto busy = topic("慢忙");
  const auto other = topic("慢二");
  // A production started by hand.
  ASSERT_EQ(call("POST", "/api/projects/" + std::to_string(busy) + "/jobs", "{}").status, 200);
  const Json first = create({busy, other});
  EXPECT_EQ(first["topics"][0]["status"], "skipped");
  EXPECT_THAT(first["topics"][0]["reason"].get<std::string>(), HasSubstr("已有制作任务在运行"));
  // The batch still runs 慢二 although its first topic was skipped.
  wait_for_statuses(first["id"], {"skipped", "running"});
  // A second batch naming a topic the first one runs.
  const Json second = create({other});
  EXPECT_EQ(second["topics"][0]["status"], "skipped");
  EXPECT_THAT(second["topics"][0]["reason"].get<std::string>(),
              HasSubstr("批量任务 #" + std::to_string(first["id"].get<int>())));
  release("慢二");
  release("慢忙");
  wait_for(first["id"], [](const Json& b) { return b["status"] == "finished"; });
  wait_for(second["id"], [](const Json& b) { return b["status"] == "finished"; });
  // Two starts only: the hand-started job and the first batch's 慢二.
  EXPECT_EQ(starts().size(), 2u) << text::join(starts(), "\n");
}

// Made while another runs, a batch waits behind it and starts when that one ends.
TEST_F(BatchQueue, ASecondBatchWaitsBehindTheRunningOne) {
  const auto a = topic("慢一"), b = topic("慢二");
  const Json first = create({a});
  const Json second = create({b});
  // Queued rather than running, since the first batch holds the queue.
  EXPECT_EQ(second["status"], "queued");
  wait_for_statuses(first["id"], {"running"});
  // Half a second with the first batch still running shows the second does not start early.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(statuses(batch(second["id"])), std::vector<std::string>{"queued"});
  const Json listed = json_of(call("GET", "/api/batches"));
  ASSERT_EQ(listed.size(), 2u);
  // Listing is newest first.
  EXPECT_EQ(listed[0]["id"], second["id"]) << "newest first";
  release("慢一");
  wait_for(first["id"], [](const Json& b) { return b["status"] == "finished"; });
  // The second batch starts only after the first finished.
  wait_for_statuses(second["id"], {"running"});
  EXPECT_EQ(batch(second["id"])["status"], "running");
  release("慢二");
  wait_for(second["id"], [](const Json& b) { return b["status"] == "finished"; });
}

TEST_F(BatchQueue, StopLeavesTheRestQueuedOrCancelledAsAsked) {
  struct Case {
    const char* rest;
    const char* batch_status;
    const char* rest_status;
  } cases[] = {{"queue", "paused", "queued"}, {"cancel", "cancelled", "cancelled"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rest);
    // Each case gets its own topic names, and with them its own projects and release files.
    const std::string suffix = std::to_string(++n);
    const auto a = topic("慢停" + suffix), b = topic("慢余" + suffix);
    const Json made = create({a, b});
    const std::string id = std::to_string(made["id"].get<int>());
    const Json running = wait_for_statuses(made["id"], {"running", "queued"});
    const auto job_id = running["topics"][0]["job_id"].get<std::int64_t>();
    auto stopped = call("POST", "/api/batches/" + id + "/stop", Json{{"rest", c.rest}}.dump());
    ASSERT_EQ(stopped.status, 200) << stopped.body;
    // The stop response already carries the new batch status.
    EXPECT_EQ(json_of(stopped)["status"], c.batch_status);
    // The production under way is stopped, not left running behind the batch.
    const Json ended = wait_for_statuses(made["id"], {"cancelled", c.rest_status});
    // The job row itself is cancelled, not only the batch's view of it.
    EXPECT_EQ((*app_->app().state().db.get_job(job_id))["status"], "cancelled");
    EXPECT_EQ(ended["status"], c.batch_status);
    // Half a second more shows no queued topic starts in a stopped batch.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(statuses(batch(made["id"])), (std::vector<std::string>{"cancelled", c.rest_status}))
        << "a stopped batch starts nothing";
    if (std::string(c.rest) == "queue") {
      // A paused batch cannot be dismissed until it finishes.
      EXPECT_EQ(call("POST", "/api/batches/" + id + "/dismiss").status, 409);
      auto resumed = call("POST", "/api/batches/" + id + "/resume");
      ASSERT_EQ(resumed.status, 200) << resumed.body;
      // The cancelled topic stays cancelled; only the queued one starts.
      wait_for_statuses(made["id"], {"cancelled", "running"});
      release("慢余" + suffix);
      wait_for(made["id"], [](const Json& b) { return b["status"] == "finished"; });
    } else {
      // A cancelled batch can neither resume nor be stopped again.
      EXPECT_EQ(call("POST", "/api/batches/" + id + "/resume").status, 409);
      EXPECT_EQ(call("POST", "/api/batches/" + id + "/stop", R"({"rest": "cancel"})").status, 409);
    }
    // Dismissing works for a finished batch and for a cancelled one.
    auto dismissed = call("POST", "/api/batches/" + id + "/dismiss");
    ASSERT_EQ(dismissed.status, 200) << dismissed.body;
    EXPECT_EQ(json_of(dismissed)["dismissed"], true);
  }
}

TEST_F(BatchQueue, ATopicSqueezedOutOfTheImageSlotsWaitsUntilNoNeighbourDraws) {
  // A limit of three lets all three topics start together.
  set_concurrency("3");
  const auto a = topic("慢甲"), b = topic("挤乙"), c = topic("慢丙");
  const Json made = create({a, b, c});
  EXPECT_EQ(made["concurrency"], 3);
  // 挤乙 finds the slots taken by its neighbours: it waits instead of failing.
  wait_for_statuses(made["id"], {"running", "queued", "running"});
  // 慢甲 reaches its video stage, but 慢丙 still counts as drawing, so 挤乙 must keep waiting.
  testing::write_file(home_ / "drawn-慢甲", "");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(statuses(batch(made["id"])), (std::vector<std::string>{"running", "queued", "running"}))
      << "started again while 慢丙 still draws";
  // Once no neighbour draws, it goes on while they encode.
  testing::write_file(home_ / "drawn-慢丙", "");
  // Started again, 挤乙 finds its squeezed-挤乙 marker and succeeds at once.
  wait_for_statuses(made["id"], {"running", "done", "running"});
  release("慢甲");
  release("慢丙");
  const Json done = wait_for(made["id"], [](const Json& b) { return b["status"] == "finished"; });
  EXPECT_EQ(statuses(done), (std::vector<std::string>{"done", "done", "done"}));
  // Four starts: the three topics and the one restart of 挤乙.
  EXPECT_EQ(starts().size(), 4u) << text::join(starts(), "\n");
  // The squeeze leaves no error on the topic that waited.
  EXPECT_TRUE(done["topics"][1]["error"].is_null());
}

TEST_F(BatchQueue, RequestsThatMakeNoBatchAreRefused) {
  const auto a = topic("甲");
  struct Case {
    const char* method;
    std::string path;
    std::string body;
    long status;
  } cases[] = {
      {"POST", "/api/batches", "{}", 400},
      {"POST", "/api/batches", R"({"project_ids": []})", 400},
      {"POST", "/api/batches", R"({"project_ids": ["1"]})", 400},
      {"POST", "/api/batches", Json{{"project_ids", {a}}, {"steps", "everything"}}.dump(), 400},
      {"POST", "/api/batches", Json{{"project_ids", {a}}, {"steps", 3}}.dump(), 400},
      {"POST", "/api/batches/987654/stop", R"({"rest": "later"})", 400},
      {"POST", "/api/batches/987654/stop", R"({"rest": "queue"})", 404},
      {"POST", "/api/batches/987654/resume", "", 404},
      {"POST", "/api/batches/987654/dismiss", "", 404},
      {"GET", "/api/batches/987654", "", 404},
      {"GET", "/api/batches/987654/events", "", 404},
  };
  // A malformed body is 400 even for an unknown batch, as the rest value "later" shows, while a
  // well-formed request to an unknown batch is 404; every refusal carries a detail field.
  for (const auto& c : cases) {
    const auto response = call(c.method, c.path, c.body);
    EXPECT_EQ(response.status, c.status)
        << c.method << " " << c.path << " " << c.body << ": " << response.body;
    EXPECT_TRUE(json_of(response).contains("detail")) << response.body;
  }
  // No refused request left a batch behind.
  EXPECT_TRUE(json_of(call("GET", "/api/batches")).empty());
}

TEST_F(BatchQueue, TheEventStreamSendsEachChangeAndEndsWithTheBatch) {
  const auto a = topic("慢流"), b = topic("流二");
  const Json made = create({a, b});
  std::string stream;
  // The stream request blocks until the batch ends, so it is read on another thread while the test
  // releases the topic.
  std::thread reader([&] {
    stream = call("GET", "/api/batches/" + std::to_string(made["id"].get<int>()) + "/events").body;
  });
  wait_for_statuses(made["id"], {"running", "queued"});
  // Lets the stream send at least the running state before anything changes.
  std::this_thread::sleep_for(300ms);
  release("慢流");
  reader.join();
  std::vector<Json> events;
  // Server-sent events are separated by a blank line; the six characters of "data: " are cut
  // before parsing.
  for (const auto& block : text::split(stream, "\n\n"))
    if (block.rfind("data: ", 0) == 0) events.push_back(*json_file::parse(block.substr(6)));
  ASSERT_GE(events.size(), 2u) << stream;
  EXPECT_EQ(statuses(events.front())[0], "running") << stream;
  EXPECT_EQ(events.back()["status"], "finished");
  EXPECT_EQ(statuses(events.back()), (std::vector<std::string>{"done", "done"}));
  // Each event differs from the one before it, so unchanged states are not sent.
  for (std::size_t i = 1; i < events.size(); ++i)
    EXPECT_NE(events[i], events[i - 1]) << "an event repeats the one before";
}

// A database made before batches existed: its rows stay, it gains the batch tables, and a
// batch can be made in it.
TEST(BatchTables, AnOldDatabaseGainsThemAndKeepsItsRows) {
  testing::TempDir home;
  const fs::path file = home / "data/app.db";
  fs::create_directories(file.parent_path());
  {
    // Scoped so the connection is closed before the database opens the file.
    sqlite::Connection c(file);
    // The old schema has only projects and jobs, with one finished job for project 7.
    c.exec("CREATE TABLE projects (id INTEGER PRIMARY KEY AUTOINCREMENT, topic_name TEXT NOT NULL "
           "UNIQUE, template TEXT NOT NULL, created_at REAL NOT NULL, updated_at REAL NOT NULL);"
           "CREATE TABLE jobs (id INTEGER PRIMARY KEY AUTOINCREMENT, project_id INTEGER NOT NULL, "
           "status TEXT NOT NULL, steps TEXT NOT NULL, dry_run INTEGER NOT NULL DEFAULT 0, "
           "return_code INTEGER, started_at REAL, finished_at REAL, created_at REAL NOT NULL);"
           "INSERT INTO projects VALUES (7, '灯塔', '频道', 1.0, 2.0);"
           "INSERT INTO jobs (project_id, status, steps, created_at) VALUES (7, 'succeeded', "
           "'full', 3.0);");
  }
  db::ProjectDatabase database(file);
  // Initialising twice checks that upgrading works again on a database that already has the batch
  // tables.
  for (int start = 0; start < 2; ++start)
    database.init_db();
  ASSERT_TRUE(database.get_project(7));
  EXPECT_EQ((*database.get_latest_job(7))["status"], "succeeded");

  db::BatchStore store(file);
  // Each row gives project id, topic name, channel, status and reason; the reason is empty for the
  // queued topic.
  const auto made = store.create_batch(
      "full", {{7, "灯塔", "频道", "queued", ""}, {8, "渡口", "频道", "skipped", "主题不存在"}});
  EXPECT_EQ(made["status"], "running");
  const auto read = store.get_batch(made["id"].get<std::int64_t>());
  ASSERT_TRUE(read);
  ASSERT_EQ((*read)["topics"].size(), 2u);
  EXPECT_EQ((*read)["topics"][0]["topic_name"], "灯塔");
  EXPECT_EQ((*read)["topics"][1]["reason"], "主题不存在");
  // The queued topic is tied to this open batch.
  EXPECT_EQ(store.open_batch_of_project(7), made["id"].get<std::int64_t>());
  EXPECT_FALSE(store.open_batch_of_project(8)) << "a skipped topic holds no place";
}

} // namespace
} // namespace tellvane::workbench
