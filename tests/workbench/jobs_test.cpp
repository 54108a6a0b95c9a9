// The job runner over real HTTP, with a shell script standing in for the pipeline child.

#include "common/raw_http.h"
#include "common/temp_dir.h"
#include "support/http_client.h"
#include "support/json_file.h"
#include "support/text.h"
#include "workbench/jobs/job_manager.h"
#include "workbench/served_app.h"

#include <csignal>
#include <gtest/gtest.h>
#include <thread>

namespace tellvane::workbench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Alive and not a zombie waiting for a parent that no longer exists.
bool running(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  const std::string stat = testing::read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

class JobServer : public ::testing::Test {
protected:
  // The child: a shell script that receives the pipeline's arguments as $1, $2, ….
  void serve(const std::string& child_script) {
    auto paths = AppPaths::for_home(home_.path(), TELLVANE_EXECUTABLE);
    paths.pipeline_command = {"sh", "-c", child_script, "pipeline"};
    app_.emplace(paths);
    port_ = app_->port();
    project_id_ = app_->app().state().db.create_project("话题", "频道")["id"].get<std::int64_t>();
  }
  void TearDown() override { app_.reset(); }
  http::Response call(const std::string& method, const std::string& path,
                      const std::string& body = "") {
    http::Request request;
    request.method = method;
    request.url = "http://127.0.0.1:" + std::to_string(port_) + path;
    request.body = body;
    request.timeout_seconds = 60;
    if (!body.empty()) request.headers = {{"Content-Type", "application/json"}};
    return http::perform(request);
  }
  Json start_job(const std::string& body) {
    auto response = call("POST", "/api/projects/" + std::to_string(project_id_) + "/jobs", body);
    EXPECT_EQ(response.status, 200) << response.body;
    return *json_file::parse(response.body);
  }
  // Every event of a stream that runs to its end.
  std::vector<Json> events(std::int64_t job_id) {
    auto response = call("GET", "/api/jobs/" + std::to_string(job_id) + "/events");
    EXPECT_EQ(response.header("content-type").rfind("text/event-stream", 0), 0u);
    std::vector<Json> out;
    for (const auto& block : text::split(response.body, "\n\n"))
      if (block.rfind("data: ", 0) == 0) out.push_back(*json_file::parse(block.substr(6)));
    return out;
  }
  static std::string joined_lines(const std::vector<Json>& events) {
    std::string all;
    for (const auto& e : events)
      all += e["line"].get<std::string>();
    return all;
  }
  Json wait_for_end(std::int64_t job_id) {
    for (int i = 0; i < 600; ++i) {
      auto job = app_->app().state().db.get_job(job_id);
      const std::string status = (*job)["status"];
      if (status != "queued" && status != "running") return *job;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "job did not end";
    return {};
  }

  testing::TempDir home_;
  std::optional<testing::ServedApp> app_;
  int port_ = 0;
  std::int64_t project_id_ = 0;
};

TEST_F(JobServer, DryRunStreamsFourLinesAndSucceeds) {
  serve("exit 99");
  auto job = start_job(R"({"dry_run": true, "steps": ["audio", "video"]})");
  EXPECT_EQ(job["status"], "queued");
  EXPECT_EQ(job["steps"], "audio video");
  auto stream = events(job["id"]);
  ASSERT_EQ(stream.size(), 5u);
  EXPECT_EQ(stream[0], (Json{{"line", "dry-run: task accepted\n"}, {"done", false}}));
  EXPECT_EQ(stream[1]["line"], "dry-run: project=话题 template=频道\n");
  EXPECT_EQ(stream[2]["line"], "dry-run: steps=audio, video\n");
  EXPECT_EQ(stream[3]["line"], "dry-run: completed\n");
  EXPECT_EQ(stream[4], (Json{{"line", ""}, {"done", true}}));
  auto ended = wait_for_end(job["id"]);
  EXPECT_EQ(ended["status"], "succeeded");
  EXPECT_EQ(ended["return_code"], 0);
}

TEST_F(JobServer, ChildOutputIsRelayedAndItsStatusKept) {
  serve(R"(echo "args: $*"; echo "[audio] 阶段开始 · 合成"; printf 'no newline'; exit 2)");
  auto job = start_job(R"({"steps": null})");
  EXPECT_EQ(job["steps"], "full");
  const std::string all = joined_lines(events(job["id"]));
  EXPECT_NE(all.find("args: 话题 --template 频道 --steps full\n"), std::string::npos) << all;
  EXPECT_NE(all.find("[audio] 阶段开始 · 合成\n"), std::string::npos);
  EXPECT_NE(all.find("no newline\n"), std::string::npos);
  EXPECT_NE(all.find("process exited with code 2\n"), std::string::npos);
  auto ended = wait_for_end(job["id"]);
  EXPECT_EQ(ended["status"], "failed");
  EXPECT_EQ(ended["return_code"], 2);
  EXPECT_EQ(
      testing::read_file(home_ / ("data/jobs/" + std::to_string(job["id"].get<int>()) + ".log")),
      all);
}

TEST_F(JobServer, TwoSimultaneousStartsGiveOneJobAndOne409) {
  serve("sleep 2");
  std::vector<long> statuses(2);
  std::thread a([&] {
    statuses[0] =
        call("POST", "/api/projects/" + std::to_string(project_id_) + "/jobs", "{}").status;
  });
  std::thread b([&] {
    statuses[1] =
        call("POST", "/api/projects/" + std::to_string(project_id_) + "/jobs", "{}").status;
  });
  a.join();
  b.join();
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<long>{200, 409}));
}

TEST_F(JobServer, CancelKillsTheProcessGroupAndRemovesOnlyThisRunsVideos) {
  const fs::path release = home_ / "产物/频道/话题/发布";
  testing::write_file(release / "old.mp4", "old");
  fs::last_write_time(release / "old.mp4",
                      fs::file_time_type::clock::now() - std::chrono::hours(1));
  testing::write_file(release / "cover.png", "png");
  const fs::path pid_file = home_ / "grandchild.pid";
  serve("sleep 300 & echo $! > '" + pid_file.string() + "'; : > '" +
        (release / "new.mp4").string() + "'; echo started; wait");
  auto job = start_job("{}");
  const std::int64_t job_id = job["id"];
  for (int i = 0; i < 200 && !fs::exists(pid_file); ++i)
    std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(100ms);
  const pid_t grandchild = std::stoi(testing::read_file(pid_file));

  auto cancelled = call("POST", "/api/jobs/" + std::to_string(job_id) + "/cancel");
  EXPECT_EQ(*json_file::parse(cancelled.body), (Json{{"ok", true}, {"removed", Json::array()}}));
  auto ended = wait_for_end(job_id);
  EXPECT_EQ(ended["status"], "cancelled");
  EXPECT_EQ(ended["return_code"], 0);
  EXPECT_FALSE(running(grandchild)) << "the pipeline's own children must go too";

  EXPECT_FALSE(fs::exists(release / "new.mp4"));
  EXPECT_TRUE(fs::exists(release / "old.mp4"));
  EXPECT_TRUE(fs::exists(release / "cover.png"));
  const std::string all = joined_lines(events(job_id));
  EXPECT_NE(all.find("⏹ 收到停止请求，正在终止流水线 …\n"), std::string::npos);
  EXPECT_NE(
      all.find(
          "⏹ 已删除本次任务残留的视频文件：\n  - 频道/话题/发布/new.mp4\n"),
      std::string::npos)
      << all;
  EXPECT_NE(all.find("⏹ 任务已停止\n"), std::string::npos);

  auto again = call("POST", "/api/jobs/" + std::to_string(job_id) + "/cancel");
  EXPECT_EQ((*json_file::parse(again.body))["already_done"], true);
}

TEST_F(JobServer, LatestJobAndUnknownJobs) {
  serve("echo hi");
  auto none = call("GET", "/api/projects/" + std::to_string(project_id_) + "/jobs/latest");
  EXPECT_EQ(*json_file::parse(none.body),
            (Json{{"job", nullptr}, {"running", false}, {"log_available", false}}));
  auto job = start_job("{}");
  wait_for_end(job["id"]);
  auto latest = *json_file::parse(
      call("GET", "/api/projects/" + std::to_string(project_id_) + "/jobs/latest").body);
  EXPECT_EQ(latest["job"]["id"], job["id"]);
  EXPECT_EQ(latest["running"], false);
  EXPECT_EQ(latest["log_available"], true);

  EXPECT_EQ(call("GET", "/api/projects/999/jobs/latest").status, 404);
  EXPECT_EQ(call("POST", "/api/jobs/999/cancel").status, 404);
  EXPECT_EQ(call("GET", "/api/jobs/999/events").status, 404);
  EXPECT_EQ(call("POST", "/api/projects/" + std::to_string(project_id_) + "/jobs",
                 R"({"dry_run": "yes"})")
                .status,
            422);
  EXPECT_EQ(call("POST", "/api/projects/" + std::to_string(project_id_) + "/jobs", "[1]").status,
            422);
}

TEST_F(JobServer, RestartMarksRunningJobsFailedAndReplaysTheirLog) {
  serve("echo hi");
  auto& db = app_->app().state().db; // only until the restart below
  auto orphan = db.create_job(project_id_, "full");
  db.update_job(orphan["id"], {{"status", std::string("running")}});
  testing::write_file(home_ / ("data/jobs/" + std::to_string(orphan["id"].get<int>()) + ".log"),
                      "第一行\n第二行\n");
  auto no_log = db.create_job(project_id_, "full");
  TearDown();
  serve("echo hi"); // a new workbench process over the same home

  EXPECT_EQ((*app_->app().state().db.get_job(orphan["id"]))["status"], "failed");
  EXPECT_EQ((*app_->app().state().db.get_job(orphan["id"]))["return_code"], -1);
  EXPECT_EQ(events(orphan["id"]),
            (std::vector<Json>{{{"line", "第一行\n第二行\n"}, {"done", false}},
                               {{"line", ""}, {"done", true}}}));
  EXPECT_EQ(events(no_log["id"]),
            (std::vector<Json>{
                {{"line", "job is not active in this server process\n"}, {"done", true}}}));
  EXPECT_EQ(call("POST", "/api/jobs/" + std::to_string(orphan["id"].get<int>()) + "/cancel").status,
            404);
}

TEST_F(JobServer, OnlyKnownStepNamesReachTheChild) {
  serve(R"(echo "args: $*")");
  const std::string jobs = "/api/projects/" + std::to_string(project_id_) + "/jobs";
  for (const char* body : {R"({"steps": ["--allow-incomplete-video"]})",
                           R"({"steps": ["audio", "-x"]})", R"({"steps": ["音频"]})"}) {
    auto refused = call("POST", jobs, body);
    EXPECT_EQ(refused.status, 422) << body;
    EXPECT_NE(refused.body.find("未知步骤"), std::string::npos) << refused.body;
  }
  EXPECT_FALSE(app_->app().state().db.get_latest_job(project_id_))
      << "a refused request must not leave a job row";
  auto job = start_job(R"({"steps": ["video", "full"]})");
  const std::string all = joined_lines(events(job["id"]));
  EXPECT_NE(all.find("args: 话题 --template 频道 --steps video full\n"), std::string::npos) << all;
}

TEST_F(JobServer, ProgressEndingInCarriageReturnsArrivesPieceByPiece) {
  // Like an encoder's progress meter: pieces end in "\r", and the child keeps running after them.
  serve(R"(printf 'frame=1\rframe=2\r'; sleep 300)");
  auto job = start_job("{}");
  testing::RawConnection stream(port_);
  stream.send("GET /api/jobs/" + std::to_string(job["id"].get<int>()) +
              "/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n");
  const std::string seen = stream.read_until(R"("line":"frame=2\n")", 10s);
  EXPECT_NE(seen.find(R"(data: {"line":"frame=1\n","done":false})"), std::string::npos) << seen;
  EXPECT_NE(seen.find(R"(data: {"line":"frame=2\n","done":false})"), std::string::npos) << seen;
  EXPECT_EQ(app_->app().state().db.get_job(job["id"]).value()["status"], "running");
  call("POST", "/api/jobs/" + std::to_string(job["id"].get<int>()) + "/cancel");
}

TEST_F(JobServer, OpenStreamsLeaveTheServerAnswering) {
  serve("sleep 300");
  auto job = start_job("{}");
  const std::int64_t job_id = job["id"];
  const std::string request = "GET /api/jobs/" + std::to_string(job_id) +
                              "/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                              "\r\n\r\n";
  auto runtime = app_->app().state().jobs->get(job_id);
  // Counted once the job's thread holds it for the run (its first line says so).
  for (int i = 0; i < 200 && runtime->output_size() == 0; ++i)
    std::this_thread::sleep_for(20ms);
  const long unwatched = runtime.use_count();
  // More streams than a fixed pool of eight workers would hold.
  std::vector<std::unique_ptr<testing::RawConnection>> streams;
  for (int i = 0; i < 24; ++i) {
    streams.push_back(std::make_unique<testing::RawConnection>(port_));
    streams.back()->send(request);
  }
  for (auto& stream : streams)
    ASSERT_NE(stream->read_until("\"done\":false", 10s).find("text/event-stream"),
              std::string::npos);

  http::Request ping;
  ping.url = "http://127.0.0.1:" + std::to_string(port_) + "/api/ping";
  ping.timeout_seconds = 2;
  EXPECT_EQ(http::perform(ping).status, 200);

  // Walked-away clients are noticed while the job says nothing, and their streams let go.
  for (auto& stream : streams)
    stream->close();
  for (int i = 0; i < 200 && runtime.use_count() > unwatched; ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(runtime.use_count(), unwatched) << "streams of closed connections are still held";

  http::Request cancel;
  cancel.method = "POST";
  cancel.url = "http://127.0.0.1:" + std::to_string(port_) + "/api/jobs/" + std::to_string(job_id) +
               "/cancel";
  cancel.timeout_seconds = 5;
  EXPECT_EQ(http::perform(cancel).status, 200);
  EXPECT_EQ(wait_for_end(job_id)["status"], "cancelled");
}

TEST_F(JobServer, ACancelRightAfterTheStartStopsTheJob) {
  // The child would run for five minutes if a cancel that came before its start were lost.
  serve("sleep 300");
  for (int round = 0; round < 3; ++round) {
    auto job = start_job("{}");
    call("POST", "/api/jobs/" + std::to_string(job["id"].get<int>()) + "/cancel");
    EXPECT_EQ(wait_for_end(job["id"])["status"], "cancelled");
  }
}

TEST_F(JobServer, CancelReachesGrandchildrenThatOutliveThePipeline) {
  // The pipeline exits on SIGTERM; the encoder it started ignores it and must still be stopped.
  const fs::path pid_file = home_ / "grandchild.pid";
  serve("sh -c 'trap \"\" TERM; echo $$ > \"" + pid_file.string() + "\"; exec sleep 300' & wait");
  auto job = start_job("{}");
  for (int i = 0; i < 200 && testing::read_file(pid_file).empty(); ++i)
    std::this_thread::sleep_for(20ms);
  const pid_t grandchild = std::stoi(testing::read_file(pid_file));
  call("POST", "/api/jobs/" + std::to_string(job["id"].get<int>()) + "/cancel");
  EXPECT_EQ(wait_for_end(job["id"])["status"], "cancelled");
  for (int i = 0; i < 100 && running(grandchild); ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(running(grandchild));
}

} // namespace
} // namespace tellvane::workbench
