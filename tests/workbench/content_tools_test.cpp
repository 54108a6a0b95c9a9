// The content tools through the workbench: the last report of each tool kept on disk and answered
// again, a fresh run replacing it, what each tool is given from the topic, the chat model's
// unusable replies, and a failed run leaving the last report in place.

#include "support/json_file.h"
#include "workbench/simulated_project_server.h"

#include <future>
#include <gmock/gmock.h>
#include <thread>

namespace tellvane::workbench {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::write_file;

constexpr const char* SCRIPT = "# 灯塔的最后一夜\n\n## 对话脚本\n【主播】这座灯塔亮了一百年。\n";

class ContentTools : public testing::SimulatedProjectServer {
protected:
  void SetUp() override {
    SimulatedProjectServer::SetUp();
    id_ = make_project("灯塔");
    root_ = topic_dir("灯塔");
  }

  std::string path_of(const std::string& rest) const {
    return "/api/projects/" + std::to_string(id_) + rest;
  }
  http::Response run(const std::string& route, const Json& body = Json::object()) {
    return call("POST", path_of(route), json_file::dump(body, -1));
  }

  std::int64_t id_ = 0;
  fs::path root_;
};

struct ToolCase {
  const char* route;
  const char* tool;
  const char* missing;
};

const ToolCase TOOLS[] = {
    {"/content/tools/topic-score", "douyin_topic_scorer", "暂无选题评分，请先运行评分"},
    {"/content/tools/viral-doctor", "script_viral_doctor", "暂无脚本体检报告，请先运行体检"},
    {"/content/tools/title-cover-ab", "title_cover_ab_generator", "暂无标题封面方案，请先生成"},
};

TEST_F(ContentTools, EachToolAnswersItsLastReportUntilRunAgain) {
  write_file(root_ / "content.md", SCRIPT);
  for (const auto& c : TOOLS) {
    auto before = call("GET", path_of(c.route));
    EXPECT_EQ(before.status, 404) << c.tool;
    EXPECT_EQ(detail_of(before), c.missing) << c.tool;

    // The model wraps its object in a fence and talks around it; the object is still read.
    chat_replies(Json::array(
        {Json{
             {"content", std::string("好的，结果如下：\n```json\n{\"verdict\": \"第一次\", "
                                     "\"scorecard\": [{\"name\": \"钩子\", \"score\": 1}]}\n```")}},
         Json{{"content", "{\"verdict\": \"第二次\"}"}}}));
    auto fresh = run(c.route);
    ASSERT_EQ(fresh.status, 200) << c.tool << ": " << fresh.body;
    const Json answer = json_of(fresh);
    EXPECT_EQ(answer["ok"], true);
    EXPECT_FALSE(answer.contains("cached")) << c.tool;
    EXPECT_EQ(answer["result"]["verdict"], "第一次") << c.tool;
    EXPECT_EQ(answer["result"]["model_used"], true) << c.tool;
    const fs::path report = root_ / "tool_reports" / (std::string(c.tool) + ".json");
    EXPECT_EQ(answer["report_path"], report.string());

    const Json stored = json_file::read(report).value_or(Json());
    EXPECT_EQ(stored["tool"], c.tool);
    EXPECT_EQ(stored["project"],
              (Json{{"id", id_}, {"topic_name", "灯塔"}, {"template", CHANNEL}}));
    EXPECT_EQ(stored["result"], answer["result"]);
    EXPECT_TRUE(stored["generated_at"].is_number());

    auto cached = call("GET", path_of(c.route));
    ASSERT_EQ(cached.status, 200) << cached.body;
    EXPECT_EQ(json_of(cached), (Json{{"ok", true},
                                     {"cached", true},
                                     {"report_path", report.string()},
                                     {"generated_at", stored["generated_at"]},
                                     {"result", answer["result"]}}));

    ASSERT_EQ(run(c.route).status, 200);
    EXPECT_EQ(json_of(call("GET", path_of(c.route)))["result"]["verdict"], "第二次") << c.tool;
  }
}

TEST_F(ContentTools, AReportOfTheWrongShapeCountsAsNone) {
  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"not_json", "{\"result\": "},
      {"top_level_array", "[{\"result\": {}}]"},
      {"result_not_an_object", R"({"tool": "douyin_topic_scorer", "result": "好"})"},
      {"no_result", R"({"tool": "douyin_topic_scorer"})"},
  };
  for (const auto& c : cases) {
    write_file(root_ / "tool_reports" / "douyin_topic_scorer.json", c.content);
    auto response = call("GET", path_of("/content/tools/topic-score"));
    EXPECT_EQ(response.status, 404) << c.name;
    EXPECT_EQ(detail_of(response), "暂无选题评分，请先运行评分") << c.name;
  }
}

TEST_F(ContentTools, UnusableModelRepliesGiveTheRuleBasedResult) {
  const struct {
    const char* name;
    Json reply;
    std::string warning_start;
  } cases[] = {
      {"prose", Json{{"content", "这个选题不错，建议生成。"}},
       "模型未返回合法 JSON，已使用本地规则兜底。"},
      {"array_only", Json{{"content", "[{\"total_score\": 5}]"}},
       "模型未返回合法 JSON，已使用本地规则兜底。"},
      {"service_error", Json{{"status", 500}, {"error", "upstream down"}},
       "模型调用失败，已使用本地规则兜底："},
  };
  write_file(root_ / "brief.md", "为什么这家奶茶品牌突然关店");
  for (const auto& c : cases) {
    chat_replies(Json::array({c.reply}));
    auto response = run("/content/tools/topic-score");
    ASSERT_EQ(response.status, 200) << c.name << ": " << response.body;
    const Json result = json_of(response)["result"];
    EXPECT_EQ(result["model_used"], false) << c.name;
    EXPECT_THAT(result["warning"].get<std::string>(), ::testing::StartsWith(c.warning_start))
        << c.name;
    EXPECT_EQ(result["tool"], "douyin_topic_scorer") << c.name;
    EXPECT_EQ(result["topic"], "灯塔") << c.name;
    // The fallback is kept like any result.
    EXPECT_EQ(json_of(call("GET", path_of("/content/tools/topic-score")))["result"], result)
        << c.name;
  }
}

TEST_F(ContentTools, ToolsAreGivenTheRequestOrWhatTheTopicHolds) {
  write_file(root_ / "brief.md", "存档里的素材：守塔人日记");
  write_file(root_ / "content.md", SCRIPT);
  const struct {
    const char* name;
    const char* route;
    Json body;
    std::vector<std::string> expected;   // in the user message
    std::vector<std::string> unexpected; // not in it
  } cases[] = {
      {"score_with_stored_brief",
       "/content/tools/topic-score",
       Json::object(),
       {"选题：灯塔", "存档里的素材：守塔人日记"},
       {}},
      {"score_with_given_brief",
       "/content/tools/topic-score",
       Json{{"brief", "请求里的素材"}},
       {"请求里的素材"},
       {"存档里的素材"}},
      {"doctor_with_stored_script",
       "/content/tools/viral-doctor",
       Json{{"content", nullptr}},
       {"这座灯塔亮了一百年", "存档里的素材"},
       {}},
      {"doctor_with_given_script",
       "/content/tools/viral-doctor",
       Json{{"content", "# 另一稿\n【主播】请求里的稿子。"}},
       {"请求里的稿子"},
       {"这座灯塔亮了一百年"}},
      {"variants_by_default",
       "/content/tools/title-cover-ab",
       Json{{"platform", ""}, {"count", 0}},
       {"请为 douyin 生成 8 组标题/封面 A/B 方案。", "这座灯塔亮了一百年"},
       {}},
      {"variants_for_a_platform",
       "/content/tools/title-cover-ab",
       Json{{"platform", "bilibili"}, {"count", 20}},
       {"请为 bilibili 生成 12 组"},
       {}},
      // The review reads the script on disk, whatever the request carries.
      {"replay",
       "/releases/replay",
       Json{{"content", "请求里的稿子"}, {"metrics", "播放 1.2 万，完播 18%"}},
       {"主题：灯塔", "这座灯塔亮了一百年", "播放 1.2 万，完播 18%", "https://v.douyin.com/abc/"},
       {"请求里的稿子"}},
  };
  ASSERT_EQ(call("POST", path_of("/releases"),
                 json_file::dump(Json{{"url", "https://v.douyin.com/abc/"}}, -1))
                .status,
            200);
  for (const auto& c : cases) {
    sim_->reset();
    chat_replies(Json::array({Json{{"content", "{\"verdict\": \"好\"}"}}}));
    auto response = run(c.route, c.body);
    ASSERT_EQ(response.status, 200) << c.name << ": " << response.body;
    const auto messages = chat_user_messages();
    ASSERT_EQ(messages.size(), 1u) << c.name;
    for (const auto& text : c.expected)
      EXPECT_THAT(messages[0], HasSubstr(text)) << c.name;
    for (const auto& text : c.unexpected)
      EXPECT_THAT(messages[0], Not(HasSubstr(text))) << c.name;
  }
  EXPECT_TRUE(fs::exists(root_ / "tool_reports" / "post_publish_replay.json"));
}

TEST_F(ContentTools, ARunningToolHoldsOnlyItsOwnRequest) {
  sim_->add_fault(Json{{"service", "chat"}, {"kind", "slow"}, {"delay_ms", 5000}, {"times", 1}});
  chat_replies(Json::array({Json{{"content", "{\"verdict\": \"慢\"}"}}}));
  auto running =
      std::async(std::launch::async, [this] { return run("/content/tools/topic-score"); });

  // Once the model request is open, the workbench still answers everything else.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (sim_->requests_of("chat").empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_FALSE(sim_->requests_of("chat").empty()) << "the model was never asked";
  EXPECT_EQ(call("GET", "/api/ping").status, 200);
  EXPECT_EQ(call("GET", path_of("/content/tools/viral-doctor")).status, 404);
  EXPECT_FALSE(sim_->requests_of("chat")[0].contains("status")) << "the model answered meanwhile";

  auto response = running.get();
  ASSERT_EQ(response.status, 200) << response.body;
  EXPECT_EQ(json_of(response)["result"]["verdict"], "慢");
}

TEST_F(ContentTools, JudgingAScriptNeedsOne) {
  for (const char* route : {"/content/tools/viral-doctor", "/content/tools/title-cover-ab"}) {
    for (const Json& body : {Json{{"content", nullptr}}, Json{{"content", " \n "}}}) {
      auto response = run(route, body);
      EXPECT_EQ(response.status, 400) << route << " " << body.dump();
      EXPECT_EQ(detail_of(response), "请先生成或填写 content.md") << route;
    }
  }
  EXPECT_TRUE(sim_->requests_of("chat").empty());
  EXPECT_FALSE(fs::exists(root_ / "tool_reports"));
}

TEST_F(ContentTools, AFailedRunKeepsTheLastReport) {
  write_file(root_ / "content.md", SCRIPT);
  chat_replies(Json::array({Json{{"content", "{\"verdict\": \"上一次\"}"}}}));
  ASSERT_EQ(run("/content/tools/viral-doctor").status, 200);

  // A script that is there but cannot be read must not be judged as an empty one.
  fs::remove(root_ / "content.md");
  fs::create_directory(root_ / "content.md");
  auto failed = run("/content/tools/viral-doctor");
  EXPECT_EQ(failed.status, 500) << failed.body;
  auto cached = call("GET", path_of("/content/tools/viral-doctor"));
  ASSERT_EQ(cached.status, 200);
  EXPECT_EQ(json_of(cached)["result"]["verdict"], "上一次");
}

TEST_F(ContentTools, RequestsAreCheckedBeforeTheToolRuns) {
  const std::string missing = "/api/projects/999/content/tools/topic-score";
  EXPECT_EQ(detail_of(call("GET", missing)), "project not found");
  EXPECT_EQ(call("POST", missing, "{}").status, 404);
  EXPECT_EQ(call("POST", "/api/projects/999/releases/replay", "{}").status, 404);
  EXPECT_EQ(run("/content/tools/title-cover-ab", Json{{"count", "八"}}).status, 422);
  EXPECT_EQ(run("/content/tools/topic-score", Json{{"brief", 3}}).status, 422);

  // While the products folder moves, no tool may write into it; the guard answers first, even
  // for a project that does not exist.
  state().migration.update(Json{{"status", "running"}});
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", missing}, {"POST", missing}, {"POST", path_of("/releases/replay")}}) {
    auto response = call(method, path, method == "POST" ? "{}" : "");
    EXPECT_EQ(response.status, 409) << method << " " << path;
    EXPECT_EQ(detail_of(response), "正在迁移产物目录，请等迁移完成后再操作");
  }
  state().migration.update(Json{{"status", "idle"}});
  EXPECT_TRUE(sim_->requests_of("chat").empty());
}

} // namespace
} // namespace tellvane::workbench
