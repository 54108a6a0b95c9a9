// The review pass against the simulator's scripted chat endpoint: which revisions are taken,
// which are refused for losing structure or length, and that every failure keeps the draft
// while a stop request still stops.

#include "authoring/parse_topic.h"
#include "authoring/script_review.h"
#include "authoring/simulated_services.h"
#include "common/temp_dir.h"
#include "storage/config.h"
#include "support/logging.h"
#include "support/text.h"
#include "support/time_util.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sstream>

namespace tellvane::authoring {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::ScopedEnv;
using ::testing::StartsWith;
using testing::write_file;

// The model named in the .env; every review record and request body must carry it back.
constexpr const char* MODEL = "deepseek-review-test";
// The original material, which must close the review's user message just before the draft.
constexpr const char* MATERIAL = "奶茶店去年亏损，门店从 300 家减到 120 家。";
// Written as the channel's prompt.md in SetUp; the review's system message must begin with it,
// trailing whitespace stripped.
constexpr const char* CHANNEL_PROMPT = "# 频道甲规范\n每张场景图都要写底部小字。\n";

// Returns an empty string when times is zero.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i)
    out += piece;
  return out;
}

// The defaults give the full draft: 50 dialogue lines, 5 scene prompts, a Meta section and a
// title.
struct Shape {
  std::size_t dialogue = 50;
  std::size_t scenes = 5;
  bool meta = true;
  bool title = true;
  std::string tweak = {}; // changes every scene prompt
  bool escaped = false;   // writes the Meta note with Markdown escapes
};

// Builds a Markdown script whose sections summarize_content_structure can count. Every line, the
// last included, ends in a newline, which is why callers drop one character to get the trimmed
// form the review returns.
std::string script(const Shape& shape) {
  std::string out;
  if (shape.title) out += "# 奶茶店为什么突然关门\n\n";
  if (shape.meta)
    out += fmt::format("## Meta\n- 时长: 约 3 分钟\n- 备注: 数据截至 2024{}01 {}据公开财报\n\n",
                       shape.escaped ? "\\-" : "-", shape.escaped ? "\\*" : "*");
  out += "## 对话脚本\n";
  // Odd numbers give the male speaker and even numbers the female one, so speakers alternate from
  // the first line.
  for (std::size_t i = 1; i <= shape.dialogue; ++i)
    out += fmt::format("【{}】第 {} 句：奶茶店的账本又翻了一页。\n", i % 2 ? "男" : "女", i);
  out += "\n## 图片提示词\n### 场景图\n";
  for (std::size_t i = 1; i <= shape.scenes; ++i)
    out += fmt::format("{}. 场景{}：街角奶茶店，暖色灯光{}，底部小字。\n", i, i, shape.tweak);
  return out;
}

// A script of exactly `length` characters without dialogue or scenes.
std::string sized(std::string_view title, std::size_t length) {
  // Lengths are in code points and include the heading. For sized("旧稿", 300), the head "# 旧稿\n" is
  // 5 code points and is followed by 295 repeats; length must be at least the head's size or the
  // unsigned subtraction wraps.
  const std::string head = "# " + std::string(title) + "\n";
  return head + repeat("字", length - text::cp_length(head));
}

// Wraps a verdict as the simulator's chat reply, with the JSON object serialised into the message
// content the way the model sends it.
Json answer(bool changed, const Json& issues, const std::string& content_md) {
  return Json{{"content",
               Json{{"changed", changed}, {"issues", issues}, {"content_md", content_md}}.dump()}};
}

// Gives each test a home directory with channel 频道甲 and its prompt, points DeepSeek at the
// simulator through .env, and routes log output into log_ so cases can check what was logged.
class ScriptReview : public testing::SimulatedServices {
protected:
  void SetUp() override {
    SimulatedServices::SetUp();
    env_.set("VIDEO_MAKER_HOME", home_.path().string());
    testing::make_channel(home_ / "模板文件", "频道甲");
    write_file(home_ / "模板文件" / "频道甲" / "prompt.md", CHANNEL_PROMPT);
    write_file(
        home_ / ".env",
        fmt::format("DEFAULT_TEMPLATE=频道甲\nDEEPSEEK_API_KEY=sk-review-test\nDEEPSEEK_MODEL={}\n"
                    "DEEPSEEK_BASE_URL={}\n",
                    MODEL, sim_->variables().at("DEEPSEEK_BASE_URL")));
    // Loaded after the .env is written, so the key, model and base URL take effect.
    config::load();
    logging::add_sink(std::make_shared<spdlog::sinks::ostream_sink_mt>(log_));
  }
  // Removing the sink stops logging from writing to log_ once the fixture is torn down.
  void TearDown() override { logging::clear_sinks(); }

  testing::TempDir home_;
  std::ostringstream log_;
  testing::IsolatedSettings settings_;
  // Declared after settings_, so the reference binds to a member that is already constructed.
  ScopedEnv& env_ = settings_.env;
};

// The fixtures must have the structure the cases rely on, or the refusals below prove nothing.
TEST(ScriptReviewFixture, ScriptsHaveTheShapeAskedFor) {
  const Json full = summarize_content_structure(script({}));
  EXPECT_EQ(full["dialogue_line_count"], 50);
  EXPECT_EQ(full["scene_prompt_count"], 5);
  EXPECT_EQ(full["has_meta"], true);
  EXPECT_EQ(full["has_title"], true);
  const Json bare = summarize_content_structure(script({.meta = false, .title = false}));
  EXPECT_EQ(bare["has_meta"], false);
  EXPECT_EQ(bare["has_title"], false);
  // This equality lets the escaped draft come back as "kept" unchanged when the model proposes no
  // change.
  EXPECT_EQ(normalize_content_md_escapes(script({.escaped = true})), script({}));
}

// One review run: the draft sent, the single reply scripted for the simulator, and the status,
// text, issues and message the outcome must carry.
struct ReviewCase {
  const char* name;
  std::string draft;
  Json reply; // one scripted reply of the simulator
  std::string status;
  std::string text; // the final text expected
  // Empty for failures, which never carry issues.
  std::vector<std::string> issues = {};
  std::string message = {}; // the failure message, for "failed"
};

TEST_F(ScriptReview, EachAnswerEndsAsPassedRevisedOrFailedWithTheDraftKept) {
  // The draft uses escapes, so the text kept on a pass or a failure is the plain fixture without
  // its final newline.
  const std::string draft = script({.escaped = true});
  const std::string kept = script({}).substr(0, script({}).size() - 1); // normalised, trimmed
  // The tweak changes all five scene prompts but keeps every section and roughly the length, so it
  // passes as a revision.
  const std::string fixed = script({.tweak = "，右上角频道角标"});
  const std::string fixed_trimmed = fixed.substr(0, fixed.size() - 1);
  // Builds a revision of a given shape, trimmed of its final newline as outcome text is.
  const auto revised_with = [](const Shape& shape) {
    const std::string text = script(shape);
    return text.substr(0, text.size() - 1);
  };
  // The lone issue recorded when a revision is applied but the model gave no usable issues.
  const std::string default_issue = "已按频道 prompt.md 修正不符合规范的内容";

  // Issues as a model might send them: spaced text, a duplicate once whitespace collapses, a
  // blank, a null, a number and a 300-character item, then ten numbered ones. The cleaned list
  // collapses whitespace, drops the duplicate, blank and null, and renders 5 as "5". It cuts the
  // long item to 240 characters and stops at 12 entries, so only 问题1 to 问题9 survive.
  Json messy_issues =
      Json::array({" 补上\n\t底部  小字 ", "补上 底部 小字", "   ", nullptr, 5, repeat("长", 300)});
  std::vector<std::string> clean_issues = {"补上 底部 小字", "5", repeat("长", 240)};
  for (int i = 1; i <= 10; ++i) {
    messy_issues.push_back(fmt::format("问题{}", i));
    if (clean_issues.size() < 12) clean_issues.push_back(fmt::format("问题{}", i));
  }

  // The thresholds these cases trace: dialogue may fall from 50 to 40 but not to 39, and the scene
  // count, Meta and title may not be lost. For 300 characters, 150 is refused and 200 passes; for
  // 1000, 449 is refused and 450 passes. Returning the same text passes even when changed is true,
  // while a changed text with changed false is still applied.
  const ReviewCase cases[] = {
      {"nothing_to_change", draft, answer(false, Json::array({"无"}), ""), "passed", kept},
      {"same_text_returned", draft, answer(true, Json::array({"无"}), script({})), "passed", kept},
      {"undeclared_change_is_applied",
       draft,
       answer(false, Json::array(), fixed),
       "revised",
       fixed_trimmed,
       {default_issue}},
      {"issues_are_cleaned", draft, answer(true, messy_issues, fixed), "revised", fixed_trimmed,
       clean_issues},
      {"fenced_json_reply",
       draft,
       Json{{"content",
             "```json\n" +
                 Json{{"changed", true}, {"issues", {"补角标"}}, {"content_md", fixed}}.dump() +
                 "\n```"}},
       "revised",
       fixed_trimmed,
       {"补角标"}},
      {"revision_in_a_markdown_fence_with_preamble",
       draft,
       answer(true, Json::array({"补角标"}), "```markdown\n好的，修改如下：\n" + fixed + "```"),
       "revised",
       fixed_trimmed,
       {"补角标"}},
      {"dialogue_50_to_40_passes",
       draft,
       answer(true, Json::array({"删掉重复对话"}), revised_with({.dialogue = 40, .tweak = "。"})),
       "revised",
       revised_with({.dialogue = 40, .tweak = "。"}),
       {"删掉重复对话"}},
      {"dialogue_50_to_39_is_refused",
       draft,
       answer(true, Json::array({"删掉重复对话"}), revised_with({.dialogue = 39})),
       "failed",
       kept,
       {},
       "频道规范终审改写后对话行数明显减少（50 → 39），已保留首稿"},
      {"more_dialogue_and_scenes_pass",
       draft,
       answer(true, Json::array(), revised_with({.dialogue = 60, .scenes = 6})),
       "revised",
       revised_with({.dialogue = 60, .scenes = 6}),
       {default_issue}},
      {"a_lost_scene_is_refused",
       draft,
       answer(true, Json::array(), revised_with({.scenes = 4, .tweak = "。"})),
       "failed",
       kept,
       {},
       "频道规范终审改写后场景图数量下降（5 → 4），已保留首稿"},
      {"a_lost_meta_is_refused",
       draft,
       answer(true, Json::array(), revised_with({.meta = false, .tweak = "。"})),
       "failed",
       kept,
       {},
       "频道规范终审改写后丢失 Meta 小节，已保留首稿"},
      {"a_lost_title_is_refused",
       draft,
       answer(true, Json::array(), revised_with({.title = false, .tweak = "。"})),
       "failed",
       kept,
       {},
       "频道规范终审改写后丢失标题，已保留首稿"},
      {"150_for_300_is_refused",
       sized("旧稿", 300),
       answer(true, Json::array(), sized("新稿", 150)),
       "failed",
       sized("旧稿", 300),
       {},
       "频道规范终审返回内容明显不完整，已保留首稿"},
      {"200_for_300_passes",
       sized("旧稿", 300),
       answer(true, Json::array(), sized("新稿", 200)),
       "revised",
       sized("新稿", 200),
       {default_issue}},
      {"449_for_1000_is_refused",
       sized("旧稿", 1000),
       answer(true, Json::array(), sized("新稿", 449)),
       "failed",
       sized("旧稿", 1000),
       {},
       "频道规范终审返回内容明显不完整，已保留首稿"},
      {"450_for_1000_passes",
       sized("旧稿", 1000),
       answer(true, Json::array(), sized("新稿", 450)),
       "revised",
       sized("新稿", 450),
       {default_issue}},
      {"revision_without_heading",
       draft,
       answer(true, Json::array(), repeat("没有标题的正文", 100)),
       "failed",
       kept,
       {},
       "频道规范终审返回的 content.md 缺少 Markdown 标题"},
      {"declared_change_without_text",
       draft,
       answer(true, Json::array({"改了"}), "  "),
       "failed",
       kept,
       {},
       "频道规范终审声明需要修改，但没有返回完整 content.md"},
      {"not_json",
       draft,
       Json{{"content", "我觉得这份脚本没有问题。"}},
       "failed",
       kept,
       {},
       "频道规范终审未返回合法 JSON"},
      {"json_array",
       draft,
       Json{{"content", "[{\"changed\": false}]"}},
       "failed",
       kept,
       {},
       "频道规范终审未返回合法 JSON"},
      {"http_500",
       draft,
       Json{{"status", 500}, {"error", "upstream exploded"}},
       "failed",
       kept,
       {},
       "调用 DeepSeek 出错（HTTP 500）：upstream exploded。请稍后重试。"},
      {"http_402",
       draft,
       Json{{"status", 402}, {"error", "Insufficient Balance"}},
       "failed",
       kept,
       {},
       "DeepSeek 账户余额不足，无法生成脚本（HTTP 402 Payment Required）。\n请前往 "
       "https://platform.deepseek.com/top_up 给 DeepSeek 充值后再试。"},
  };

  // Resets the simulator's scripted chat replies before queueing this case's single reply.
  for (const auto& c : cases) {
    control("DELETE", "/_sim/chat/script");
    chat_replies(Json::array({c.reply}));
    // Cleared so each case checks only its own log lines.
    log_.str("");
    // The two timestamps bracket the call, so reviewed_at must fall between them.
    const double before = time_util::now_seconds();
    const ReviewOutcome outcome =
        review_content_md_against_prompt(c.draft, MATERIAL, {.template_key = "频道甲"});
    const double after = time_util::now_seconds();

    EXPECT_EQ(outcome.text, c.text) << c.name;
    const Json& record = outcome.record;
    // Keys are compared in iteration order: version, status, changed, issues, then message only on
    // failure, then model and reviewed_at.
    std::vector<std::string> keys;
    for (const auto& [key, value] : record.items())
      keys.push_back(key);
    const bool failed = c.status == "failed";
    std::vector<std::string> expected_keys = {"version", "status", "changed", "issues"};
    if (failed) expected_keys.push_back("message");
    expected_keys.insert(expected_keys.end(), {"model", "reviewed_at"});
    EXPECT_EQ(keys, expected_keys) << c.name;
    EXPECT_EQ(record.value("version", Json()), 1) << c.name;
    EXPECT_EQ(record.value("status", Json()), c.status) << c.name;
    // Only a revision sets changed, whatever the model declared.
    EXPECT_EQ(record.value("changed", Json()), c.status == "revised") << c.name;
    EXPECT_EQ(record.value("issues", Json()), Json(c.issues)) << c.name;
    EXPECT_EQ(record.value("model", Json()), MODEL) << c.name;
    const double at = record.value("reviewed_at", 0.0);
    EXPECT_TRUE(at >= before && at <= after) << c.name;
    if (failed) {
      EXPECT_EQ(record.value("message", Json()), c.message) << c.name;
      // Each failure is logged with a fixed prefix before its message, while passes and revisions
      // log nothing.
      EXPECT_THAT(log_.str(), HasSubstr("频道规范终审失败，已保留首稿: " + c.message)) << c.name;
    } else {
      EXPECT_EQ(log_.str(), "") << c.name;
    }
  }
}

// Each review is one fresh request with two messages. The system message holds the prompt (an
// explicit prompt file wins over the channel's), trailing whitespace stripped, followed by the
// review role and the JSON reply format. The user message ends with the material and the draft.
TEST_F(ScriptReview, AFreshConversationHoldsTheDraftToTheChannelPrompt) {
  const fs::path other_prompt = home_ / "其他" / "prompt.md";
  write_file(other_prompt, "# 另一份规范\n只看这一份。");
  struct Case {
    const char* name;
    ReviewOptions options;
    std::string prompt;
  } cases[] = {
      {"channel_prompt", {.template_key = "频道甲"}, CHANNEL_PROMPT},
      {"prompt_file_wins",
       {.template_key = "频道甲", .prompt_path = other_prompt},
       "# 另一份规范\n只看这一份。"},
  };
  for (const auto& c : cases) {
    // Reset so chat_requests holds only this case's request.
    sim_->reset();
    chat_replies(Json::array({answer(false, Json::array(), "")}));
    const std::string draft = script({});
    review_content_md_against_prompt(draft, MATERIAL, c.options);
    const auto requests = chat_requests();
    ASSERT_EQ(requests.size(), 1u) << c.name;
    const Json& body = requests[0]["body"];
    EXPECT_EQ(body["model"], MODEL) << c.name;
    // The review asks for a JSON object, keeps the thinking setting and offers no tools.
    EXPECT_EQ(body["max_tokens"], 64000) << c.name;
    EXPECT_EQ(body["response_format"], (Json{{"type", "json_object"}})) << c.name;
    EXPECT_TRUE(body.contains("thinking")) << c.name;
    EXPECT_FALSE(body.contains("tools")) << c.name;
    ASSERT_EQ(body["messages"].size(), 2u) << c.name;
    const std::string system = body["messages"][0]["content"];
    EXPECT_THAT(system,
                StartsWith(text::rstrip(c.prompt) + "\n\n---\n\n## 本回合身份：频道规范终审编辑"))
        << c.name;
    EXPECT_THAT(system, HasSubstr(R"({"changed":true或false,"issues":["简短说明修改点"],)"
                                  R"("content_md":"修改后的完整正文；无需修改时为空字符串"})"))
        << c.name;
    const std::string user = body["messages"][1]["content"];
    EXPECT_THAT(user, ::testing::EndsWith(fmt::format(
                          "\n\n【原始材料】\n{}\n\n【待终审 content.md】\n{}", MATERIAL, draft)))
        << c.name;
  }
}

// A named prompt file that does not exist raises a not_found Error naming the path, and no chat
// request is sent.
TEST_F(ScriptReview, AMissingPromptFileFailsBeforeAnyRequest) {
  const fs::path missing = home_ / "没有" / "prompt.md";
  try {
    review_content_md_against_prompt(script({}), MATERIAL, {.prompt_path = missing});
    ADD_FAILURE() << "expected the prompt file to be required";
  } catch (const GenerationCancelled&) {
    ADD_FAILURE() << "not a cancellation";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::not_found);
    EXPECT_EQ(std::string(e.what()), "未找到主提示词文件: " + missing.string());
  }
  EXPECT_TRUE(chat_requests().empty());
}

// A stop asked for while the request runs wins over whatever the request brought back,
// a failure included: the user stopped the generation, the review did not fail.
TEST_F(ScriptReview, AStopRequestStopsTheReview) {
  // The request counts show where the stop is seen. A stop that is true from the start sends
  // nothing, and a stop that turns true once the simulator holds the request lets exactly one
  // through, whether that request succeeds or fails.
  struct Case {
    const char* name;
    bool stop_from_the_start;
    Json reply;
    std::size_t requests;
  } cases[] = {
      {"stopped_before", true, answer(false, Json::array(), ""), 0},
      {"stopped_during_a_good_reply", false,
       answer(true, Json::array({"改"}), script({.tweak = "。"})), 1},
      {"stopped_during_a_failed_request", false,
       Json{{"status", 500}, {"error", "upstream exploded"}}, 1},
  };
  for (const auto& c : cases) {
    sim_->reset();
    control("DELETE", "/_sim/chat/script");
    chat_replies(Json::array({c.reply}));
    log_.str("");
    // True once the simulator has received the review request.
    const CancelTest stop = [&c] {
      return c.stop_from_the_start || !sim_->requests_of("chat").empty();
    };
    EXPECT_THROW(review_content_md_against_prompt(
                     script({}), MATERIAL, {.template_key = "频道甲", .should_cancel = stop}),
                 GenerationCancelled)
        << c.name;
    EXPECT_EQ(chat_requests().size(), c.requests) << c.name;
    // A cancellation leaves no failure line in the log.
    EXPECT_EQ(log_.str(), "") << c.name << ": a stop is no review failure";
  }
}

} // namespace
} // namespace tellvane::authoring
