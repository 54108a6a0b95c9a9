// Script generation through the workbench: the chat model is the cloud simulator, the request
// stays open while the script is written, and other requests watch its stages and stop it.

#include "common/cloudsim.h"
#include "storage/config.h"
#include "storage/project_file.h"
#include "support/json_file.h"
#include "support/time_util.h"
#include "workbench/jobs/content_gen_registry.h"
#include "workbench/project_server.h"

#include <future>
#include <set>
#include <thread>

namespace tellvane::workbench {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

std::vector<std::string> keys_of(const Json& stages) {
  std::vector<std::string> keys;
  for (const auto& stage : stages)
    keys.push_back(stage["key"]);
  return keys;
}

// --- the runtime on its own ------------------------------------------------------------------

TEST(ContentGenRuntime, StageChangesKeepOneEntryPerStageLeft) {
  struct Case {
    const char* name;
    std::vector<std::string> calls;
    std::vector<std::string> completed;
    std::string current;
  } cases[] = {
      {"unknown_key_while_thinking_changes_nothing", {"draw"}, {}, "think"},
      {"same_key_twice_is_one_stage", {"search", " SEARCH "}, {"think"}, "search"},
      {"unknown_key_goes_back_to_thinking", {"search", "bogus"}, {"think", "search"}, "think"},
      {"a_full_run",
       {"search", "think", "search", "write", "review"},
       {"think", "search", "think", "search", "write"},
       "review"},
  };
  for (const auto& c : cases) {
    testing::TempDir root;
    const double started = time_util::now_seconds() - 3;
    storage::write_content_generate_started(root.path(), "稿子", "频道", started);
    ContentGenRuntime runtime(1, "稿子", "频道", root.path(), started);
    for (const auto& key : c.calls)
      runtime.set_stage(key);
    const Json payload = runtime.stage_payload();
    EXPECT_EQ(keys_of(payload["stages"]), c.completed) << c.name;
    EXPECT_EQ(payload["stage"], c.current) << c.name;

    // The manifest follows, so a reload during the generation sees the same stages.
    const auto timing = storage::read_content_generate_timing(root.path());
    ASSERT_TRUE(timing) << c.name;
    EXPECT_EQ((*timing)["status"], "running") << c.name;
    EXPECT_EQ(keys_of(timing->value("stages", Json::array())), c.completed) << c.name;
    if (!c.completed.empty()) {
      EXPECT_EQ((*timing)["stage"], c.current) << c.name;
    }

    // The stages cover the whole generation: the first one began at the registration.
    const double now = time_util::now_seconds();
    std::int64_t total = 0;
    for (const auto& stage : runtime.final_stages(now))
      total += stage["duration_ms"].get<std::int64_t>();
    EXPECT_NEAR(static_cast<double>(total), (now - started) * 1000.0, 5.0) << c.name;
  }
}

TEST(ContentGenRuntime, NoticesAreKeptOnceAndAtMostTwenty) {
  testing::TempDir root;
  ContentGenRuntime runtime(1, "稿子", "频道", root.path(), 1.0);
  const auto notice = [](int n, const std::string& detail = "无结果") {
    return Json{{"tool", "web_search"}, {"target", "查询" + std::to_string(n)}, {"detail", detail}};
  };
  runtime.add_search_notice(notice(0));
  runtime.add_search_notice(notice(0));            // the same again
  runtime.add_search_notice(notice(0, "超时"));    // same query, another reason
  runtime.add_search_notice(Json("not a notice")); // not an object
  EXPECT_EQ(runtime.search_notices(), (Json{notice(0), notice(0, "超时")}));

  for (int n = 1; n <= 19; ++n)
    runtime.add_search_notice(notice(n));
  const Json held = runtime.search_notices();
  ASSERT_EQ(held.size(), MAX_SEARCH_NOTICES);
  EXPECT_EQ(held.back(), notice(18)) << "the 21st distinct notice is dropped";
}

// --- generation through the server -------------------------------------------------------------

class ContentGeneration : public testing::ProjectServer {
protected:
  static void SetUpTestSuite() { sim_ = new testing::CloudSim(); }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }

  void SetUp() override {
    sim_->reset();
    control("DELETE", "/_sim/chat/script", Json());
    for (auto key : config::SETTINGS_KEYS)
      env_.set(std::string(key), std::nullopt);
    sim_->export_variables(env_);
    env_.set("DEEPSEEK_API_KEY", "sk-sim");
    env_.set("TAVILY_API_KEY", "tvly-sim");
    env_.set("VIDEO_MAKER_HOME", home_.path().string());
    ProjectServer::SetUp();
    config::load(); // the writer finds the topic folder through the loaded products folder
    id_ = make_project("稿子");
    root_ = topic_dir("稿子");
  }

  static void control(const std::string& method, const std::string& path, const Json& body) {
    http::Request request;
    request.method = method;
    request.url = sim_->base_url() + path;
    if (!body.is_null()) request.body = body.dump();
    auto response = http::perform(request);
    ASSERT_EQ(response.status, 200) << path << ": " << response.body;
  }
  static void script_chat(const Json& replies) {
    control("POST", "/_sim/chat/script", Json{{"replies", replies}});
  }
  // Holds the next `times` chat requests open for a while, so the generation can be watched.
  static void slow_chat(int delay_ms, int times) {
    sim_->add_fault(
        Json{{"service", "chat"}, {"kind", "slow"}, {"delay_ms", delay_ms}, {"times", times}});
  }
  static Json final_script_reply() {
    return Json{{"content", read_file(fs::path(TELLVANE_TEST_DATA) / "topic_script/full.md")}};
  }
  static Json passed_review_reply() {
    return Json{{"content", R"({"changed": false, "issues": [], "content_md": ""})"}};
  }

  std::string path_of(const std::string& rest) {
    return "/api/projects/" + std::to_string(id_) + rest;
  }
  std::future<http::Response> generate_in_background(const Json& body) {
    return std::async(std::launch::async, [this, body] {
      return call("POST", path_of("/content/generate"), json_file::dump(body, -1));
    });
  }
  Json status() {
    auto response = call("GET", path_of("/content/generate/status"));
    EXPECT_EQ(response.status, 200) << response.body;
    return json_of(response);
  }
  // Polls the status until `done` holds; false when the deadline passed first.
  template <typename Done> bool wait_for(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      if (done(status())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  static inline testing::CloudSim* sim_ = nullptr;
  testing::ScopedEnv env_;
  std::int64_t id_ = 0;
  fs::path root_;
};

TEST_F(ContentGeneration, AFullGenerationShowsItsStagesAndWritesTheScript) {
  script_chat(Json::array(
      {Json{{"tool_calls", Json::array({Json{{"name", "web_search"},
                                             {"arguments", Json{{"query", "苏轼 黄州"}}}}})}},
       final_script_reply(), passed_review_reply()}));
  slow_chat(400, 3);
  auto generation = generate_in_background(Json{{"brief", "苏轼被贬黄州的四年"}});

  std::set<std::string> seen;
  ASSERT_TRUE(wait_for([&](const Json& s) {
    if (s["running"] == true) {
      EXPECT_EQ(s["cancelling"], false);
      EXPECT_TRUE(s["started_at"].is_number());
      EXPECT_TRUE(s["stages"].is_array());
      seen.insert(s["stage"].get<std::string>());
    }
    return seen.count("review") > 0;
  })) << "the review stage was never shown";
  EXPECT_TRUE(seen.count("think"));

  auto response = generation.get();
  ASSERT_EQ(response.status, 200) << response.body;
  const Json answer = json_of(response);
  EXPECT_EQ(answer["path"], (root_ / "content.md").string());
  EXPECT_EQ(answer["summary"]["title"], "苏轼被贬黄州：一个人如何在低谷里重建自己");
  EXPECT_EQ(answer["content_review"]["status"], "passed");
  ASSERT_FALSE(answer["references"].empty()) << answer.dump();
  for (const auto& reference : answer["references"])
    EXPECT_TRUE(reference["index"].is_number_integer());
  EXPECT_TRUE(answer["search_notices"].is_array());
  EXPECT_EQ(read_file(root_ / "brief.md"), "苏轼被贬黄州的四年");

  const Json after = status();
  EXPECT_EQ(after["running"], false);
  const Json& timing = after["content_generate"];
  EXPECT_EQ(timing["status"], "success");
  EXPECT_EQ(keys_of(timing["stages"]),
            (std::vector<std::string>{"think", "search", "think", "review"}));
  std::int64_t total = 0;
  for (const auto& stage : timing["stages"])
    total += stage["duration_ms"].get<std::int64_t>();
  EXPECT_NEAR(static_cast<double>(total), timing["duration_ms"].get<double>(), 5.0);
}

TEST_F(ContentGeneration, ASecondGenerateIsRefusedAndTheFirstGoesOn) {
  script_chat(Json::array({final_script_reply(), passed_review_reply()}));
  slow_chat(1500, 1);
  auto first = generate_in_background(Json{{"brief", "材料"}});
  ASSERT_TRUE(wait_for([](const Json& s) { return s["running"] == true; }));

  auto second = call("POST", path_of("/content/generate"), R"({"brief": "另一份材料"})");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(detail_of(second), "content is already being generated for this project");

  auto response = first.get();
  EXPECT_EQ(response.status, 200) << response.body;
  EXPECT_EQ(read_file(root_ / "brief.md"), "材料") << "the refused request wrote nothing";
  EXPECT_EQ(status()["content_generate"]["status"], "success");
}

TEST_F(ContentGeneration, CancelStopsAtTheNextCheckAndKeepsTheOldScript) {
  write_file(root_ / "content.md", "# 旧稿\n");
  script_chat(Json::array({final_script_reply(), passed_review_reply()}));
  slow_chat(1500, 1);
  auto generation = generate_in_background(Json{{"brief", "材料"}});
  // Registered is not yet asking the model: the stop must land while the slow request is open.
  ASSERT_TRUE(wait_for([](const Json&) { return !sim_->requests_of("chat").empty(); }));

  auto cancel = [&] { return json_of(call("POST", path_of("/content/generate/cancel"))); };
  EXPECT_EQ(cancel(), (Json{{"ok", true}}));
  EXPECT_EQ(cancel(), (Json{{"ok", true}, {"already_cancelling", true}}));
  const Json during = status();
  if (during["running"] == true) {
    EXPECT_EQ(during["cancelling"], true);
  }

  auto response = generation.get();
  EXPECT_EQ(response.status, 499) << response.body;
  EXPECT_EQ(detail_of(response), "脚本生成已被用户中止");
  EXPECT_EQ(read_file(root_ / "content.md"), "# 旧稿\n");
  EXPECT_EQ(status()["content_generate"]["status"], "cancelled");
  EXPECT_EQ(cancel(), (Json{{"ok", true}, {"already_done", true}}));
}

TEST_F(ContentGeneration, FailuresAreAnsweredAndRecordedAsErrors) {
  struct Case {
    const char* name;
    Json chat_replies;
    Json body;
    int status;
    std::string detail_part;
  } cases[] = {
      {"refused_key", Json::array({Json{{"status", 401}, {"error", "bad key"}}}),
       Json{{"brief", "材料"}}, 502, "HTTP 401"},
      // The material is taken from the request, else brief.md; with neither there is nothing.
      {"no_material", Json::array(), Json{{"brief", nullptr}}, 500, "请提供素材"},
  };
  for (const auto& c : cases) {
    control("DELETE", "/_sim/chat/script", Json());
    std::error_code ec;
    fs::remove(root_ / "brief.md", ec);
    // The previous script stays, and so do the reports that judge it.
    for (const char* report :
         {"script_viral_doctor.json", "title_cover_ab_generator.json", "douyin_topic_scorer.json"})
      write_file(root_ / "tool_reports" / report, "{}");
    if (!c.chat_replies.empty()) script_chat(c.chat_replies);

    auto response = call("POST", path_of("/content/generate"), json_file::dump(c.body, -1));
    EXPECT_EQ(response.status, c.status) << c.name << ": " << response.body;
    EXPECT_NE(detail_of(response).get<std::string>().find(c.detail_part), std::string::npos)
        << c.name << ": " << response.body;
    EXPECT_EQ(status()["content_generate"]["status"], "error") << c.name;
    EXPECT_TRUE(fs::exists(root_ / "tool_reports/script_viral_doctor.json")) << c.name;
    EXPECT_TRUE(fs::exists(root_ / "tool_reports/title_cover_ab_generator.json")) << c.name;
    EXPECT_TRUE(fs::exists(root_ / "tool_reports/douyin_topic_scorer.json")) << c.name;
    EXPECT_FALSE(state().content_gens.is_generating(id_)) << c.name;
  }
}

TEST_F(ContentGeneration, ARunningRecordLeftByAnEndedProcessIsHiddenAndNoObstacle) {
  storage::write_content_generate_started(root_, "稿子", CHANNEL, time_util::now_seconds() - 60);
  EXPECT_EQ(status(), (Json{{"running", false}, {"cancelling", false}}));

  write_file(root_ / "brief.md", "存好的材料");
  for (const char* report :
       {"script_viral_doctor.json", "title_cover_ab_generator.json", "douyin_topic_scorer.json"})
    write_file(root_ / "tool_reports" / report, "{}");
  script_chat(Json::array({final_script_reply(), passed_review_reply()}));
  auto response = call("POST", path_of("/content/generate"), R"({"tavily_topic": "news"})");
  EXPECT_EQ(response.status, 200) << response.body;
  // A new script replaced the old one: the reports that judged the old one go, others stay.
  EXPECT_FALSE(fs::exists(root_ / "tool_reports/script_viral_doctor.json"));
  EXPECT_FALSE(fs::exists(root_ / "tool_reports/title_cover_ab_generator.json"));
  EXPECT_TRUE(fs::exists(root_ / "tool_reports/douyin_topic_scorer.json"));
  EXPECT_EQ(status()["content_generate"]["status"], "success");
  EXPECT_EQ(storage::project_tavily_topic(root_, "稿子", CHANNEL), "news");
  // The stored material went to the model.
  const auto chats = sim_->requests_of("chat");
  ASSERT_FALSE(chats.empty());
  EXPECT_NE(chats.front().dump().find("存好的材料"), std::string::npos);
}

} // namespace
} // namespace tellvane::workbench
