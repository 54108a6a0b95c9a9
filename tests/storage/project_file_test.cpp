#include "storage/project_file.h"
#include "support/files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <random>
#include <thread>

namespace tellvane::storage {
namespace {

class ProjectFileTest : public ::testing::Test {
protected:
  void SetUp() override {
    root_ =
        fs::temp_directory_path() / ("tellvane_project_" + std::to_string(std::random_device{}()));
    topic_ = root_ / "频道" / "主题";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  void put_manifest(std::string_view content) {
    files::write_atomic(topic_ / ".project.json", content);
  }
  std::string manifest_text() {
    return files::read_text(topic_ / ".project.json").value_or("<missing>");
  }
  Json manifest() { return Json::parse(manifest_text()); }
  Json read() { return read_project_manifest(topic_, "主题", "频道"); }

  fs::path root_;
  fs::path topic_;
};

// ---------------------------------------------------------------------------------------------

TEST_F(ProjectFileTest, ReadingFallsBackToTheSkeleton) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::string expected;
  } cases[] = {
      {"missing", std::nullopt, R"({"topic_name":"主题","template":"频道"})"},
      {"array", R"([1, 2])", R"({"topic_name":"主题","template":"频道"})"},
      {"damaged", R"({"topic_name": )", R"({"topic_name":"主题","template":"频道"})"},
      {"not UTF-8", "{\"topic_name\": \"\xFF\"}", R"({"topic_name":"主题","template":"频道"})"},
      {"names added", R"({"tavily_topic": "news"})",
       R"({"tavily_topic":"news","topic_name":"主题","template":"频道"})"},
      {"existing values stay", R"({"template": "旧频道", "topic_name": 7})",
       R"({"template":"旧频道","topic_name":7})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(topic_, ec);
    if (c.file) put_manifest(*c.file);
    EXPECT_EQ(read().dump(), c.expected);
  }
  fs::remove_all(topic_);
  fs::create_directories(topic_ / ".project.json"); // a folder in the file's place
  EXPECT_EQ(read().dump(), R"({"topic_name":"主题","template":"频道"})");
}

TEST_F(ProjectFileTest, WritesRewriteNamesAndKeepUnknownMembers) {
  put_manifest(R"({"template": "旧频道", "custom": {"a": [1, 2]}, "topic_name": "旧名"})");
  const fs::path written = write_project_manifest(topic_, "主题", "频道");
  EXPECT_EQ(written, topic_ / ".project.json");
  EXPECT_EQ(manifest_text(),
            "{\n  \"template\": \"频道\",\n  \"custom\": {\n    \"a\": [\n      1,\n"
            "      2\n    ]\n  },\n  \"topic_name\": \"主题\"\n}\n");

  // An array is replaced by an object on the next write; the folder is created when missing.
  fs::remove_all(root_);
  put_manifest("[]");
  write_project_settings(topic_, "主题", "频道", std::string("news"));
  EXPECT_EQ(manifest().dump(), R"({"topic_name":"主题","template":"频道","tavily_topic":"news"})");

  fs::remove_all(root_);
  write_project_manifest(topic_, "主题", "频道");
  EXPECT_EQ(manifest().dump(), R"({"topic_name":"主题","template":"频道"})");
}

TEST_F(ProjectFileTest, TopicSettings) {
  struct Case {
    std::optional<std::string> given;
    std::optional<std::string> stored; // "tavily_topic" after the write, starting from "finance"
  } cases[] = {
      {std::string("News"), std::string("news")},
      {std::string("  GENERAL \u3000"), std::string("general")},
      {std::string("FOLLOW"), std::nullopt},
      {std::string("follow_global"), std::nullopt},
      {std::string("global"), std::nullopt},
      {std::string(""), std::nullopt},
      {std::string("sports"), std::nullopt},
      {std::nullopt, std::string("finance")}, // no category: only the names are rewritten
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given.value_or("<none>"));
    put_manifest(R"({"tavily_topic": "finance", "keep": true})");
    write_project_settings(topic_, "主题", "频道", c.given);
    const Json m = manifest();
    EXPECT_EQ(m.value("keep", false), true);
    if (c.stored)
      EXPECT_EQ(m.value("tavily_topic", ""), *c.stored);
    else
      EXPECT_FALSE(m.contains("tavily_topic"));
    EXPECT_EQ(project_tavily_topic(topic_, "主题", "频道"), c.stored);
  }
}

TEST_F(ProjectFileTest, StoredCategoryIsCleanedOnRead) {
  struct Case {
    std::string file;
    std::optional<std::string> topic;
  } cases[] = {
      {R"({"tavily_topic": " News "})", std::string("news")},
      {R"({"tavily_topic": "follow"})", std::nullopt},
      {R"({"tavily_topic": 3})", std::nullopt},
      {R"({"tavily_topic": null})", std::nullopt},
      {"garbage", std::nullopt},
  };
  for (const auto& c : cases) {
    put_manifest(c.file);
    EXPECT_EQ(project_tavily_topic(topic_, "主题", "频道"), c.topic) << c.file;
  }
}

// ---------------------------------------------------------------------------------------------

TEST_F(ProjectFileTest, GenerationTimingRecordsFollowTheRun) {
  put_manifest(R"({"note": "用户的备注"})");
  write_content_generate_started(topic_, "主题", "频道", 1000.5);
  EXPECT_EQ(
      manifest()["content_generate"].dump(),
      R"({"started_at":1000.5,"status":"running","stage":"think","stage_started_at":1000.5})");

  const Json stages = Json::parse(R"([
    {"key": " Think ", "duration_ms": 1500.9},
    {"key": "search", "duration_ms": -1},
    {"key": "nap", "duration_ms": 5},
    {"key": "write", "duration_ms": "12"},
    {"key": "write", "duration_ms": true},
    "review",
    {"key": "REVIEW", "duration_ms": 0}
  ])");
  write_content_generate_progress(topic_, "主题", "频道", 1000.5, " WRITE ", 1002.0, stages);
  EXPECT_EQ(manifest()["content_generate"].dump(),
            R"({"started_at":1000.5,"status":"running","stage":"write","stage_started_at":1002.0,)"
            R"("stages":[{"key":"think","duration_ms":1500},{"key":"review","duration_ms":0}]})");

  write_content_generate_progress(topic_, "主题", "频道", 1000.5, "sleep", 1003.0, Json::array());
  EXPECT_EQ(manifest()["content_generate"]["stage"], "think");
  EXPECT_FALSE(manifest()["content_generate"].contains("stages"));

  write_content_generate_progress(topic_, "主题", "频道", 1000.5, "review", 1004.0, stages);
  // A finish without stages carries over the running record's finished stages.
  write_content_generate_finished(topic_, "主题", "频道", 1000.0, 1001.2344, "done", Json());
  EXPECT_EQ(manifest()["content_generate"].dump(),
            R"({"started_at":1000.0,"finished_at":1001.2344,"duration_ms":1234,"status":"error",)"
            R"("stages":[{"key":"think","duration_ms":1500},{"key":"review","duration_ms":0}]})");
  EXPECT_EQ(manifest()["note"], "用户的备注");
  EXPECT_EQ(manifest()["topic_name"], "主题");
}

TEST_F(ProjectFileTest, FinishedRecordCleansStatusAndDuration) {
  struct Case {
    std::string status;
    double started, finished;
    std::string expected_status;
    std::int64_t duration_ms;
  } cases[] = {
      {"success", 100.0, 160.0, "success", 60000},
      {" Cancelled ", 0.0, 0.0025, "cancelled", 2}, // exactly 2.5 ms: half to even
      {"ERROR", 0.0, 0.0035, "error", 4},           // exactly 3.5 ms
      {"running", 100.0, 99.0, "error", 0},         // clock stepped back
      {"", 100.0, 101.0, "error", 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    write_content_generate_finished(topic_, "主题", "频道", c.started, c.finished, c.status,
                                    Json::parse(R"([{"key": "write", "duration_ms": 7}])"));
    const Json record = manifest()["content_generate"];
    EXPECT_EQ(record["status"], c.expected_status);
    EXPECT_EQ(record["duration_ms"].get<std::int64_t>(), c.duration_ms);
    EXPECT_EQ(record["stages"].dump(), R"([{"key":"write","duration_ms":7}])");
  }
}

TEST_F(ProjectFileTest, ReadingTimingCleansOrRejects) {
  struct Case {
    const char* name;
    std::string record;
    std::optional<std::string> expected;
  } cases[] = {
      {"finished",
       R"({"started_at": 10, "finished_at": 12.5, "duration_ms": 2500.7, "status": "success", "stage": "write", "stage_started_at": 11})",
       R"({"started_at":10.0,"status":"success","finished_at":12.5,"duration_ms":2500})"},
      {"running",
       R"({"started_at": 10, "status": " Running ", "stage": "Search", "stage_started_at": 11, "stages": [{"key": "think", "duration_ms": 3}]})",
       R"({"started_at":10.0,"status":"running","stages":[{"key":"think","duration_ms":3}],"stage":"search","stage_started_at":11.0})"},
      {"running, bad stage",
       R"({"started_at": 10, "status": "running", "stage": "nap", "stage_started_at": 11})",
       R"({"started_at":10.0,"status":"running"})"},
      {"running, stage time missing",
       R"({"started_at": 10, "status": "running", "stage": "write"})",
       R"({"started_at":10.0,"status":"running"})"},
      {"bad optional members",
       R"({"started_at": 10, "status": "error", "finished_at": 0, "duration_ms": -5, "stages": "x"})",
       R"({"started_at":10.0,"status":"error"})"},
      {"zero start", R"({"started_at": 0, "status": "success"})", std::nullopt},
      {"text start", R"({"started_at": "10", "status": "success"})", std::nullopt},
      {"unknown status", R"({"started_at": 10, "status": "done"})", std::nullopt},
      {"no status", R"({"started_at": 10})", std::nullopt},
      {"not an object", R"([1])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put_manifest(R"({"content_generate": )" + c.record + "}");
    const auto timing = read_content_generate_timing(topic_);
    EXPECT_EQ(timing ? std::optional<std::string>(timing->dump()) : std::nullopt, c.expected);
  }
  fs::remove_all(root_);
  EXPECT_EQ(read_content_generate_timing(topic_), std::nullopt);
}

TEST_F(ProjectFileTest, ConcurrentWritersInOneProcessKeepEachOthersMembers) {
  // The generation worker records progress while a request thread changes the topic settings.
  std::thread progress([&] {
    for (int i = 0; i < 40; ++i)
      write_content_generate_progress(topic_, "主题", "频道", 1.0, "write", 1.0 + i, Json::array());
  });
  std::thread settings([&] {
    for (int i = 0; i < 40; ++i)
      write_project_settings(topic_, "主题", "频道", std::string(i % 2 ? "news" : "finance"));
  });
  progress.join();
  settings.join();
  const Json m = manifest();
  EXPECT_EQ(m.value("tavily_topic", ""), "news");
  EXPECT_EQ(m["content_generate"]["stage_started_at"], 40.0);
}

} // namespace
} // namespace tellvane::storage
