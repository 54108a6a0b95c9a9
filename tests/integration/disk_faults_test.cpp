// A full disk under each kind of file the program writes: a product of a step, the settings in
// `.env`, the database, the job log and an upload. The writes fail below the program, in a shim
// preloaded into the child, for the files a test names: the user gets an error that says to
// free disk space, and the file that was there before is still there, byte for byte.

#include "common/child.h"
#include "common/cloudsim.h"
#include "common/ports.h"
#include "common/temp_dir.h"
#include "integration/pipeline_topic.h"
#include "support/environment.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/json_file.h"
#include "support/sqlite.h"

#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tellvane {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr const char* kFreeSpace = "磁盘空间不足，请清理磁盘空间后重试";

// Writes to the files whose path holds the pattern set last fail with ENOSPC in the children
// started with env().
class FullDisk {
public:
  FullDisk() { fail_writes_to(""); }
  void fail_writes_to(const std::string& pattern) const {
    testing::write_file(pattern_file(), pattern);
  }
  std::vector<std::pair<std::string, std::string>> env() const {
    // The shim is loaded ahead of the sanitizer's runtime, which would otherwise refuse to run.
    std::string asan = environment::get("ASAN_OPTIONS").value_or("");
    if (!asan.empty()) asan += ":";
    return {{"LD_PRELOAD", TELLVANE_FULL_DISK_SHIM},
            {"ASAN_OPTIONS", asan + "verify_asan_link_order=0"},
            {"TELLVANE_FULL_DISK_PATTERN_FILE", pattern_file().string()}};
  }

private:
  fs::path pattern_file() const { return folder_ / "pattern"; }
  testing::TempDir folder_;
};

// Files a write in progress keeps under a hidden name until it is complete.
std::vector<std::string> unfinished_writes(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.front() == '.' &&
        (name.find(".tmp-") != std::string::npos || name.rfind(".upload-", 0) == 0 ||
         name.find(".part") != std::string::npos))
      out.push_back(entry.path().string());
  }
  return out;
}

class FullDiskPipeline : public testing::PipelineTopic {
protected:
  void SetUp() override {
    prepare(testing::lighthouse_script("【男】灯塔亮了一百零三年。\n【女】从来没有熄灭过。\n",
                                       "### 场景图\n1. 夜晚的灯塔\n"),
            {{"VOLC_TTS_APP_KEY", "demo-app"},
             {"VOLC_TTS_ACCESS_KEY", "demo-access"},
             {"VOLC_TTS_ACTION", "3"},
             {"DEEPSEEK_API_KEY", ""},
             {"COVER_DURATION", "2"}});
  }
  FullDisk disk_;
};

TEST_F(FullDiskPipeline, AStepThatCannotSaveItsProductSaysSoAndKeepsTheOldOne) {
  const auto made = run_steps({"audio", "subtitles"});
  ASSERT_EQ(made.status, 0) << made.output;
  const fs::path timeline = topic_dir() / "audio/scene_timeline.json";
  const auto before = files::read_text(timeline);
  ASSERT_TRUE(before);

  // A longer opening makes the step plan the scene timeline again, and the disk is full for it.
  disk_.fail_writes_to("scene_timeline.json");
  auto env = env_;
  for (auto& [name, value] : env)
    if (name == "COVER_DURATION") value = "3";
  for (const auto& variable : disk_.env())
    env.push_back(variable);
  const auto failed = testing::run_to_end(
      {"--run-pipeline", "灯塔", "--template", "双人讲故事", "--steps", "subtitles"}, env);
  EXPECT_NE(failed.status, 0) << failed.output;
  EXPECT_THAT(failed.output, HasSubstr(kFreeSpace));
  EXPECT_EQ(files::read_text(timeline), before);
  EXPECT_THAT(unfinished_writes(topic_dir()), ::testing::IsEmpty());
}

// The workbench as its own process, so that the shim can be loaded into it.
class FullDiskWorkbench : public ::testing::Test {
protected:
  void SetUp() override {
    port_ = testing::free_port_run(2);
    run_.emplace(std::vector<std::string>{"--home", home_.path().string(), "--no-browser", "--port",
                                          std::to_string(port_)},
                 disk_.env());
    ASSERT_TRUE(testing::wait_for_ping(base())) << run_->output();
  }
  void TearDown() override {
    if (run_) run_->process().stop_group(std::chrono::seconds(10));
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  http::Response call(const std::string& method, const std::string& path, const std::string& body,
                      const std::string& type = "application/json") {
    http::Request request;
    request.method = method;
    request.url = base() + path;
    request.body = body;
    request.timeout_seconds = 60;
    if (!body.empty()) request.headers = {{"Content-Type", type}};
    return http::perform(request);
  }
  http::Response upload_bgm(std::int64_t project, const std::string& bytes) {
    const std::string boundary = "----tellvane-full-disk";
    const std::string body =
        "--" + boundary + "\r\nContent-Disposition: form-data; name=\"slot\"\r\n\r\nbgm\r\n--" +
        boundary +
        "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"song.mp3\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n" +
        bytes + "\r\n--" + boundary + "--\r\n";
    return call("POST", "/api/projects/" + std::to_string(project) + "/uploads", body,
                "multipart/form-data; boundary=" + boundary);
  }
  http::Response create_project(const std::string& topic) {
    return call("POST", "/api/projects",
                json_file::dump(Json{{"topic_name", topic}, {"template", "双人讲故事"}}, -1));
  }
  http::Response save_setting(const std::string& value) {
    return call("POST", "/api/settings/secrets",
                json_file::dump(Json{{"values", {{"DEEPSEEK_MODEL", value}}}}, -1));
  }

  testing::TempDir home_;
  FullDisk disk_;
  int port_ = 0;
  std::optional<testing::ChildRun> run_;
};

TEST_F(FullDiskWorkbench, EachKindOfWriteFailsClearlyAndLeavesThePreviousFileIntact) {
  auto created = create_project("灯塔");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::int64_t project = json_file::parse(created.body).value()["id"].get<std::int64_t>();
  const fs::path topic = home_ / "产物/双人讲故事/灯塔";
  ASSERT_EQ(save_setting("deepseek-first").status, 200);
  ASSERT_EQ(upload_bgm(project, "first song").status, 200);

  struct Case {
    const char* write;
    std::string pattern;
    fs::path previous; // the file that must come through unchanged
    std::function<http::Response()> request;
  } cases[] = {
      {".env", "/..env.tmp-", home_ / ".env", [&] { return save_setting("deepseek-second"); }},
      {"database", "/data/app.db-wal", home_ / "data/app.db",
       [&] { return create_project("渡口"); }},
      {"upload", "/.upload-", topic / "bgm.mp3",
       [&] { return upload_bgm(project, "second song"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.write);
    const auto before = files::read_text(c.previous);
    ASSERT_TRUE(before);
    disk_.fail_writes_to(c.pattern);
    const auto response = c.request();
    disk_.fail_writes_to("");
    EXPECT_EQ(response.status, 503) << response.body;
    EXPECT_THAT(response.body, HasSubstr(kFreeSpace));
    EXPECT_EQ(files::read_text(c.previous), before);
    // With space again, the same request goes through.
    const auto again = c.request();
    EXPECT_EQ(again.status, 200) << again.body;
  }
  EXPECT_THAT(files::read_text(topic / "bgm.mp3"), ::testing::Optional(std::string("second song")));
  EXPECT_THAT(unfinished_writes(topic), ::testing::IsEmpty());

  // A job whose log cannot be written still gives its reader the whole output, and says why a
  // replay after a restart will stop short.
  disk_.fail_writes_to("/jobs/");
  auto job =
      call("POST", "/api/projects/" + std::to_string(project) + "/jobs", R"({"dry_run": true})");
  ASSERT_EQ(job.status, 200) << job.body;
  const auto job_id = json_file::parse(job.body).value()["id"].get<std::int64_t>();
  const auto events = call("GET", "/api/jobs/" + std::to_string(job_id) + "/events", "");
  disk_.fail_writes_to("");
  EXPECT_THAT(events.body, HasSubstr("dry-run: completed"));
  EXPECT_THAT(events.body, HasSubstr("任务日志无法写入"));
  EXPECT_THAT(events.body, HasSubstr("磁盘空间不足，请清理磁盘空间"));

  sqlite::Connection db(home_ / "data/app.db");
  EXPECT_EQ(db.query("PRAGMA integrity_check").at(0).begin().value(), "ok");
  EXPECT_EQ(db.query("SELECT topic_name FROM projects ORDER BY id").size(), 2u);
}

} // namespace
} // namespace tellvane
