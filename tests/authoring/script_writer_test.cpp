// Script writing against the simulator's chat and search services: the tool loop with its
// reference budget and research-turn limit, the stop request at every point it is looked at,
// what is written to the topic and what never is, and the material's own links.

#include "authoring/generation.h"
#include "authoring/parse_topic.h"
#include "authoring/script_prompts.h"
#include "authoring/script_writer.h"
#include "authoring/simulated_services.h"
#include "common/capture.h"
#include "common/temp_dir.h"
#include "storage/config.h"
#include "storage/topic_folders.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tellvane::authoring {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ScopedEnv;
using ::testing::StartsWith;

// Channel and topic names that decide the topic folder the writer fills.
constexpr const char* CHANNEL = "频道甲";
constexpr const char* TOPIC = "灯塔往事";

// Read once from test data and cached; several tests expect scripts produced from it to begin with
// "# 苏轼".
const std::string& final_script() {
  static const std::string text =
      testing::read_file(fs::path(TELLVANE_TEST_DATA) / "topic_script/full.md");
  return text;
}

// A reply with plain content and no tool calls, which ends the writing loop.
Json text_reply(const std::string& content) {
  return Json{{"content", content}};
}
// A reply made only of tool calls, which makes the writer run them and ask again.
Json calls_reply(Json calls) {
  return Json{{"tool_calls", std::move(calls)}};
}
// The arguments travel as a JSON string, as the chat API carries them, and the tool parses them
// back.
Json call(const std::string& name, const Json& arguments) {
  return Json{{"name", name}, {"arguments", arguments.dump()}};
}
// A verdict of no change, so the review passes and the draft is written as it is.
Json review_passed() {
  return text_reply(R"({"changed": false, "issues": [], "content_md": ""})");
}

// --- the model's final text ------------------------------------------------------------------

TEST(ScriptOutputCleanup, KeepsTheScriptFromItsFirstHeading) {
  // Output is cut to start at its first heading: 1 to 6 hashes and a space, after leading
  // whitespace. A markdown, md (any case) or bare fence is unwrapped, a json fence is left whole,
  // and text without a heading is only trimmed.
  struct Case {
    const char* name;
    const char* reply;
    const char* expected;
  } cases[] = {
      {"markdown_fence_with_preamble", "```markdown\n好的，以下是脚本：\n# 标题\n正文\n```",
       "# 标题\n正文"},
      {"bare_fence", "```\n## 小节\n内容\n```\n", "## 小节\n内容"},
      {"upper_case_md_fence", "```MD\n# 甲\n```", "# 甲"},
      {"json_fence_is_not_a_script", "```json\n{\"a\": 1}\n```", "```json\n{\"a\": 1}\n```"},
      {"preamble_outside_a_fence", "下面是成稿。\n\n  # 标题\n正文", "# 标题\n正文"},
      {"hash_without_space_is_no_heading", "#话题 标签\n# 真标题", "# 真标题"},
      {"no_heading_at_all", "  只有一段话\n第二行  ", "只有一段话\n第二行"},
      {"seven_hashes_are_no_heading", "####### 不是\n### 是", "### 是"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(clean_model_output(c.reply), c.expected) << c.name;
}

// --- references.json -------------------------------------------------------------------------

TEST(ReferencesFile, KeepsOneEntryPerPageInAFixedShape) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "references.json";
  // Entries are keyed by trimmed URL and title: the second item repeats the first and is dropped,
  // while the third shares the URL but has another title and is kept. Items with neither URL nor
  // title, and non-objects, are dropped. Scores round to four places (0.123456 becomes 0.1235), a
  // numeric string is parsed, and an unparsable one becomes null. Unknown fields are dropped and
  // missing ones become empty strings.
  write_references_json(
      path, {Json{{"url", " https://a.example/1 "},
                  {"title", "甲"},
                  {"score", 0.123456},
                  {"source", "Tavily"},
                  {"published_date", "2024-01-01"}},
             Json{{"url", "https://a.example/1"}, {"title", "甲"}, {"content", "重复的一条"}},
             Json{{"url", "https://a.example/1"}, {"title", "乙"}, {"score", "0.5"}},
             Json{{"snippet", "没有地址也没有标题"}},
             Json{{"title", "只有标题"}, {"score", "高"}, {"low_confidence", true}},
             Json("not an object")});
  const std::string text = testing::read_file(path);
  // The file ends with a newline after its closing brace.
  EXPECT_THAT(text, EndsWith("}\n"));
  const Json written = Json::parse(text);
  const Json expected = {{"version", 1},
                         {"references", Json::array({Json{{"source", "Tavily"},
                                                          {"query", ""},
                                                          {"title", "甲"},
                                                          {"url", "https://a.example/1"},
                                                          {"snippet", ""},
                                                          {"content", ""},
                                                          {"score", 0.1235},
                                                          {"low_confidence", false}},
                                                     Json{{"source", ""},
                                                          {"query", ""},
                                                          {"title", "乙"},
                                                          {"url", "https://a.example/1"},
                                                          {"snippet", ""},
                                                          {"content", ""},
                                                          {"score", 0.5},
                                                          {"low_confidence", false}},
                                                     Json{{"source", ""},
                                                          {"query", ""},
                                                          {"title", "只有标题"},
                                                          {"url", ""},
                                                          {"snippet", ""},
                                                          {"content", ""},
                                                          {"score", nullptr},
                                                          {"low_confidence", true}}})}};
  EXPECT_EQ(written, expected);
  // Non-ASCII text is written as it is, not as escapes.
  EXPECT_THAT(text, HasSubstr("\"title\": \"只有标题\"")) << "Chinese is written as it is";
}

// Numbers in the budget message carry thousands separators. The system prompt is the channel
// rules, a rule line, then this turn's notes. It names the reference limit passed in, and the
// archive search tool appears only when the flag is set.
TEST(ScriptPrompts, BudgetMessageNamesTheCapsAsTheUserReadsThem) {
  EXPECT_EQ(reference_budget_message(20, 700000),
            "联网检索预算已用完：本次最多保留 20 条参考，累计原文上限 700,000 "
            "字符。请基于现有材料和已返回的工具结果，直接输出完整 `content.md` "
            "正文，不要再调用任何工具。");
  EXPECT_THAT(reference_budget_message(80, 1234567), HasSubstr("1,234,567"));
  const std::string rules = script_system_prompt("# 频道规则", true, 6);
  EXPECT_THAT(rules, StartsWith("# 频道规则\n\n---\n\n## 本回合附加说明\n"));
  for (const char* phrase : {"上一期我们提到过", "昨天我们聊过", "上个月我们讲过",
                             "去年我们说过类似逻辑", "最多保留 6 篇", "`read_url`"})
    EXPECT_THAT(rules, HasSubstr(phrase));
  EXPECT_THAT(script_system_prompt("# 频道规则", false, 6), Not(HasSubstr("my_article_search")));
}

// --- against the simulator -------------------------------------------------------------------

class ScriptWriting : public testing::SimulatedServices {
protected:
  // Tests call SetUp again inside their loops, so each case starts with cleared settings, the
  // simulator's URLs exported and fake keys set.
  void SetUp() override {
    SimulatedServices::SetUp();
    settings_.clear();
    env_.set("VIDEO_MAKER_HOME", home_.path().string());
    testing::make_channel(home_.path() / "模板文件", CHANNEL);
    sim_->export_variables(env_);
    env_.set("DEEPSEEK_API_KEY", "sk-test");
    env_.set("TAVILY_API_KEY", "tvly-test");
    config::load();
  }

  // What the chat model was sent, request by request.
  static std::vector<Json> chat_bodies() {
    std::vector<Json> bodies;
    for (const auto& r : chat_requests())
      bodies.push_back(r["body"]);
    return bodies;
  }

  fs::path topic_root() const { return storage::topic_dir(TOPIC, CHANNEL); }
  fs::path products() const { return config::locations().PRODUCTS_DIR; }

  testing::TempDir home_;
  testing::IsolatedSettings settings_;
  ScopedEnv& env_ = settings_.env;
};

TEST_F(ScriptWriting, ResearchesThenWritesReviewsAndKeepsTheReferencesInOrder) {
  // An earlier script of the channel for the archive search to find.
  testing::write_file(products() / CHANNEL / "旧题" / "content.md",
                      "# 灯塔看守人的一天\n\n## 对话脚本\n【男】灯塔看守人每天要爬一百级台阶，"
                      "灯塔的灯要在日落前点亮。\n");
  page("/pages/lighthouse", "<html><head><title>灯塔档案</title></head><body><p>" +
                                std::string(200, 'x') +
                                " 灯塔建于1890年，守塔人三代相传。</p>"
                                "</body></html>");
  // Because the material links the page, reading it is allowed, and the page ends the list as the
  // 原始链接 reference.
  const std::string material = "写一写灯塔的故事，参考 " + url("/pages/lighthouse") + " 。";
  // Six replies in order: two tool calls in one turn, the scorer tool's own request answered with
  // JSON, two searches in one turn, a read of the linked page, the final script in a fence with a
  // preamble, and the review verdict.
  chat_replies(Json::array(
      {calls_reply(Json::array({call("my_article_search", {{"query", "灯塔 看守人"}}),
                                call("douyin_topic_scorer", {{"topic", "灯塔往事"}})})),
       text_reply(R"({"tool": "douyin_topic_scorer", "total_score": 4.2, "verdict": "建议生成"})"),
       calls_reply(Json::array({call("web_search", {{"query", "灯塔 历史"}}),
                                call("web_search", {{"query", "守塔人 现状"}})})),
       calls_reply(Json::array({call("read_url", {{"url", url("/pages/lighthouse")}})})),
       text_reply("```markdown\n好的。\n" + final_script() + "\n```"), review_passed()}));

  std::vector<std::string> stages;
  std::vector<SearchNotice> notices;
  fs::path written;
  const std::string log =
      testing::capture_output([&] {
        written = write_content_md(
            TOPIC, material,
            {.template_key = std::string(CHANNEL),
             .on_stage = [&](std::string_view s) { stages.emplace_back(s); },
             .on_search_notice = [&](const SearchNotice& n) { notices.push_back(n); }});
      }).out;

  EXPECT_EQ(written, topic_root() / "content.md");
  const TopicData topic = parse_topic(written, false);
  EXPECT_FALSE(topic.dialogue.empty());
  // The written file is the normalised script without fence or preamble.
  EXPECT_EQ(testing::read_file(written), text::strip(normalize_content_md_escapes(final_script())));
  // Every chat request adds a think stage, each tool run a search stage, and the review a review
  // stage. The scorer's own request is the third think.
  EXPECT_THAT(stages, ElementsAre("think", "search", "think", "think", "search", "search", "think",
                                  "search", "think", "review"));
  // No notices, because every tool call succeeded.
  EXPECT_TRUE(notices.empty());
  EXPECT_THAT(log, HasSubstr("频道规范终审通过，无需改写"));
  EXPECT_THAT(log, HasSubstr("已写入: " + written.string()));

  const Json references = Json::parse(testing::read_file(topic_root() / "references.json"));
  std::vector<std::string> sources;
  for (const auto& r : references["references"])
    sources.push_back(r["source"].get<std::string>());
  // The archive hit first, then three results for each query, then the material's page.
  EXPECT_THAT(sources, ElementsAre("本地文章", "Tavily", "Tavily", "Tavily", "Tavily", "Tavily",
                                   "Tavily", "原始链接"));
  EXPECT_EQ(references["references"][0]["query"], "灯塔 看守人");
  EXPECT_EQ(references["references"][7]["url"], url("/pages/lighthouse"));
  EXPECT_THAT(references["references"][7]["content"].get<std::string>(), HasSubstr("守塔人三代"));

  const Json review = Json::parse(testing::read_file(topic_root() / "content_review.json"));
  EXPECT_EQ(review["status"], "passed");

  const auto sent = chat_bodies();
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_TRUE(sent[0].contains("tools"));
  EXPECT_THAT(sent[0]["messages"][0]["content"].get<std::string>(), StartsWith("# 写作说明"));
  EXPECT_THAT(sent[0]["messages"][1]["content"].get<std::string>(), EndsWith(material));
  EXPECT_EQ(sent[1]["thinking"], (Json{{"type", "disabled"}})) << "the content tool's own request";
  EXPECT_EQ(sent[0]["reasoning_effort"], "high") << "the effort where the service reads it";
  EXPECT_EQ(sent[5]["response_format"], (Json{{"type", "json_object"}})) << "the review";
  const auto searches = sim_->requests_of("tavily");
  ASSERT_EQ(searches.size(), 2u);
  // The documented bearer header, and the key in the body for the accounts that read it there.
  EXPECT_TRUE(searches[0]["headers"].contains("authorization"));
  EXPECT_TRUE(searches[0]["body"].contains("api_key"));
}

// The cap is 20 references in all. With 14 web and 6 local entries it is full before any search,
// so the first call gets the budget message and nothing is searched. With 15 web and 3 local, one
// search fills it. Three calls in one reply count as one research turn, and after four turns the
// tools are withdrawn with the research-turn message.
TEST_F(ScriptWriting, ToolsAreWithdrawnOnceTheBudgetOrTheResearchTurnsAreUsedUp) {
  struct Case {
    const char* name;
    int web_entries;   // already in the list before the generation
    int local_entries; //
    std::vector<Json> tool_turns;
    int searches;      // requests the search service receives
    int tool_requests; // chat requests that still offer the tools
    const char* withdrawal;
  };
  const Json one_search = Json::array({call("web_search", {{"query", "灯塔"}})});
  const Json three_searches =
      Json::array({call("web_search", {{"query", "甲"}}), call("web_search", {{"query", "乙"}}),
                   call("web_search", {{"query", "丙"}})});
  const Case cases[] = {
      {"full_list_searches_nothing", 14, 6, {calls_reply(one_search)}, 0, 1, "联网检索预算已用完"},
      {"three_calls_are_one_turn",
       0,
       0,
       {calls_reply(three_searches), calls_reply(one_search), calls_reply(one_search),
        calls_reply(one_search)},
       6,
       4,
       "联网检索轮次已用完"},
      {"budget_filled_by_a_search", 15, 3, {calls_reply(one_search)}, 1, 1, "联网检索预算已用完"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // Each case's tool turns followed by the final script.
    Json script = Json::array();
    for (const auto& turn : c.tool_turns)
      script.push_back(turn);
    script.push_back(text_reply(final_script()));
    chat_replies(script);

    std::vector<Json> references;
    for (int i = 0; i < c.web_entries; ++i)
      references.push_back(Json{{"source", "Tavily"}, {"url", "https://w/" + std::to_string(i)}});
    for (int i = 0; i < c.local_entries; ++i)
      references.push_back(Json{{"source", "本地文章"}, {"url", "/l/" + std::to_string(i)}});
    const std::string draft =
        generate_content_md(TOPIC, "灯塔的材料", {.template_key = std::string(CHANNEL)},
                            {.search_references = &references});
    EXPECT_THAT(draft, StartsWith("# 苏轼"));
    // Whatever a search returns, the list never grows past the cap.
    EXPECT_LE(references.size(), 20u);

    EXPECT_EQ(sim_->requests_of("tavily").size(), static_cast<std::size_t>(c.searches));
    const auto sent = chat_bodies();
    ASSERT_EQ(sent.size(), c.tool_turns.size() + 1);
    // Only the first tool_requests requests offer the tools; every later one is a plain request.
    for (std::size_t i = 0; i < sent.size(); ++i)
      EXPECT_EQ(sent[i].contains("tools"), static_cast<int>(i) < c.tool_requests)
          << "request " << i;
    // The withdrawal reaches the model as the last user turn and tells it to write the script
    // directly.
    const Json& last_turn = sent.back()["messages"].back();
    EXPECT_EQ(last_turn["role"], "user");
    EXPECT_THAT(last_turn["content"].get<std::string>(), StartsWith(c.withdrawal));
    EXPECT_THAT(last_turn["content"].get<std::string>(),
                HasSubstr("直接输出完整 `content.md` 正文"));
  }
}

// Each result carries 600 characters. With a cap of 1000 the first fits but the second would make
// 1200, so only it is kept, the budget is marked spent, and the budget message ends the answer.
// The list of 20 still has room, yet a later search returns only that message.
TEST_F(ScriptWriting, AReferenceThatWouldPassTheCharacterCapIsNotKept) {
  std::string long_text;
  for (int i = 0; i < 300; ++i)
    long_text += "灯塔";
  Json results = Json::array();
  for (const char* title : {"第一篇", "第二篇", "第三篇"})
    results.push_back(Json{{"title", title},
                           {"url", url("/pages/report?") + title},
                           {"content", long_text},
                           {"raw_content", long_text},
                           {"score", 0.9}});
  search_results("tavily", results);

  std::vector<Json> references;
  ScriptResearch research(ResearchContext{.topic_name = TOPIC,
                                          .material = "材料",
                                          .channel_key = CHANNEL,
                                          .own_script = topic_root() / "content.md",
                                          .references = &references,
                                          .reference_cap = 20,
                                          .content_char_cap = 1000});
  const std::string answer = research.run(
      chat::ToolCall{.id = "c1", .name = "web_search", .arguments = R"({"query": "灯塔"})"});
  // The first result is kept and the rest are left out of both the list and the answer.
  ASSERT_EQ(references.size(), 1u) << "600 characters fit, 1200 would not";
  EXPECT_EQ(references[0]["title"], "第一篇");
  EXPECT_TRUE(research.budget_exhausted());
  EXPECT_THAT(answer, HasSubstr("第一篇"));
  EXPECT_THAT(answer, Not(HasSubstr("第二篇")));
  EXPECT_THAT(answer, EndsWith("\n" + research.budget_message()));

  const std::string again = research.run(
      chat::ToolCall{.id = "c2", .name = "web_search", .arguments = R"({"query": "别的"})"});
  EXPECT_EQ(again, research.budget_message());
  EXPECT_EQ(references.size(), 1u) << "nothing more fits, though the list has room";
  // Malformed arguments and unknown tool names come back as text for the model rather than as
  // exceptions.
  EXPECT_EQ(research.run(chat::ToolCall{.id = "c3", .name = "web_search", .arguments = "{oops"}),
            "无法解析 function 参数: \"{oops\"");
  EXPECT_EQ(research.run(chat::ToolCall{.id = "c4", .name = "rm_rf", .arguments = ""}),
            "未知工具: rm_rf");
}

// A stop that turns true at the nth check, for n from 1 to 10, must throw GenerationCancelled and
// leave the old script, with no references.json or content_review.json written. A last run whose
// stop never fires shows there are exactly ten checks, and then the new script is written.
TEST_F(ScriptWriting, AStopIsHonouredAtEveryCheckAndLeavesTheTopicAsItWas) {
  const fs::path script = topic_root() / "content.md";
  // Resets the settings, restores the old script and queues two tool calls, the script and a
  // passing review.
  const auto arrange = [&] {
    SetUp();
    testing::write_file(script, "旧稿\n");
    chat_replies(
        Json::array({calls_reply(Json::array({call("web_search", {{"query", "灯塔"}}),
                                              call("my_article_search", {{"query", "灯塔"}})})),
                     text_reply(final_script()), review_passed()}));
  };
  // Checks: start, pass, reply, each of two tools, pass, reply, review start, review reply,
  // before writing.
  constexpr int CHECKS = 10;
  for (int stop_at = 1; stop_at <= CHECKS; ++stop_at) {
    SCOPED_TRACE(stop_at);
    arrange();
    int checks = 0;
    EXPECT_THROW(write_content_md(TOPIC, "灯塔的材料",
                                  {.template_key = std::string(CHANNEL),
                                   .should_cancel = [&] { return ++checks >= stop_at; }}),
                 GenerationCancelled);
    EXPECT_EQ(testing::read_file(script), "旧稿\n");
    EXPECT_FALSE(fs::exists(topic_root() / "references.json"));
    EXPECT_FALSE(fs::exists(topic_root() / "content_review.json"));
  }
  arrange();
  int checks = 0;
  testing::capture_output([&] {
    write_content_md(TOPIC, "灯塔的材料",
                     {.template_key = std::string(CHANNEL), .should_cancel = [&] {
                        ++checks;
                        return false;
                      }});
  });
  // Counting all ten checks proves the loop above stopped at each of them.
  EXPECT_EQ(checks, CHECKS) << "every check was reached above";
  EXPECT_THAT(testing::read_file(script), StartsWith("# 苏轼"));
}

// Each failure must raise an Error whose message starts with the user-facing text and whose kind
// is not internal.
TEST_F(ScriptWriting, FailuresEndTheGenerationWithAMessageForTheUser) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> settings;
    Json script;
    std::string message;
  };
  // Every reply calls an unknown tool, which only returns an error text, so the loop runs until
  // its round limit; the message names that limit as 20.
  Json endless = Json::array();
  for (int i = 0; i < MAX_TOOL_ROUNDS; ++i)
    endless.push_back(calls_reply(Json::array({call("no_such_tool", Json::object())})));
  const Case cases[] = {
      {"no_key",
       {{"DEEPSEEK_API_KEY", ""}},
       Json::array(),
       "未配置 DEEPSEEK_API_KEY。请在项目根目录 .env 中设置，或导出环境变量 DEEPSEEK_API_KEY="},
      {"balance",
       {},
       Json::array({Json{{"status", 402}, {"error", "Insufficient Balance"}}}),
       "DeepSeek 账户余额不足，无法生成脚本（HTTP 402 Payment Required）。\n请前往 "},
      {"bad_key",
       {},
       Json::array({Json{{"status", 401}, {"error", "no"}}}),
       "DeepSeek API Key 无效或没有权限（HTTP 401）。"},
      {"cut_off",
       {},
       Json::array({Json{{"content", "# 半截"}, {"finish_reason", "length"}}}),
       "输出被 max_tokens/长度截断。"},
      {"blank", {}, Json::array({text_reply("  \n")}), "模型未返回正文且无工具调用"},
      {"endless_tools", {}, endless, "达到工具调用轮数上限 20 仍未完成。请简化需求或分步生成。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // Applied after SetUp, so a case can blank the key that SetUp set.
    settings_.apply(c.settings);
    chat_replies(c.script);
    try {
      generate_content_md(TOPIC, "材料", {.template_key = std::string(CHANNEL)});
      ADD_FAILURE() << "expected a failure";
    } catch (const Error& e) {
      EXPECT_THAT(e.what(), StartsWith(c.message));
      EXPECT_NE(e.kind(), ErrorKind::internal);
    }
  }
}

// read_url on a loopback address that the material does not link fails with one search notice and
// a failure text sent back to the model. The same call on a link the material contains reads the
// page and keeps it as the only reference.
TEST_F(ScriptWriting, APageTheModelChoseMayNotReachThisMachineUnlessTheMaterialLinksIt) {
  const std::string workbench_secrets = "http://127.0.0.1:8765/api/settings/secrets";
  const std::string linked = url("/pages/report");
  for (const bool in_material : {false, true}) {
    SCOPED_TRACE(in_material);
    SetUp();
    const std::string target = in_material ? linked : workbench_secrets;
    chat_replies(Json::array({calls_reply(Json::array({call("read_url", {{"url", target}})})),
                              text_reply(final_script())}));
    std::vector<SearchNotice> notices;
    std::vector<Json> references;
    generate_content_md(TOPIC, "材料 " + linked,
                        {.template_key = std::string(CHANNEL),
                         .on_search_notice = [&](const SearchNotice& n) { notices.push_back(n); }},
                        {.search_references = &references});
    // The last message of the last request is the tool's result, which is what the model saw.
    const std::string tool_text = chat_bodies().back()["messages"].back()["content"];
    if (in_material) {
      EXPECT_TRUE(notices.empty());
      ASSERT_EQ(references.size(), 1u);
      EXPECT_EQ(references[0]["url"], linked);
      EXPECT_THAT(tool_text, Not(HasSubstr("原始链接读取失败")));
    } else {
      ASSERT_EQ(notices.size(), 1u);
      EXPECT_EQ(notices[0].tool, "read_url");
      EXPECT_EQ(notices[0].target, workbench_secrets);
      EXPECT_THAT(notices[0].detail, StartsWith("原始链接读取失败："));
      EXPECT_THAT(tool_text, HasSubstr("原始链接读取失败"));
    }
  }
}

// With nothing searched, references.json lists the material's two links in order as 原始链接. The one
// answering 404 holds a read-failure text as its content. A non-empty old script is copied to a
// single .bak.md and the log names it, while an empty one leaves no backup.
TEST_F(ScriptWriting, WritingKeepsTheOldScriptAndListsTheMaterialsLinksWhenNothingWasSearched) {
  page("/pages/gone", "<html>gone</html>", 404);
  const fs::path script = topic_root() / "content.md";
  for (const bool old_script_empty : {true, false}) {
    SCOPED_TRACE(old_script_empty);
    SetUp();
    // Removing the topic folder keeps backups from the previous pass from being counted.
    fs::remove_all(topic_root());
    testing::write_file(script, old_script_empty ? "" : "旧稿\n");
    chat_replies(Json::array({text_reply(final_script()), review_passed()}));
    const std::string log =
        testing::capture_output([&] {
          write_content_md(TOPIC, "见 " + url("/pages/report") + " 和 " + url("/pages/gone"),
                           {.template_key = std::string(CHANNEL)});
        }).out;
    std::vector<fs::path> backups;
    for (const auto& entry : fs::directory_iterator(topic_root()))
      if (entry.path().filename().string().ends_with(".bak.md")) backups.push_back(entry.path());
    if (old_script_empty) {
      EXPECT_TRUE(backups.empty());
    } else {
      ASSERT_EQ(backups.size(), 1u);
      EXPECT_EQ(testing::read_file(backups[0]), "旧稿\n");
      EXPECT_THAT(log, HasSubstr("已备份旧版本到: " + backups[0].string()));
    }
    const Json references =
        Json::parse(testing::read_file(topic_root() / "references.json"))["references"];
    ASSERT_EQ(references.size(), 2u);
    EXPECT_EQ(references[0]["source"], "原始链接");
    EXPECT_EQ(references[1]["url"], url("/pages/gone"));
    EXPECT_THAT(references[1]["content"].get<std::string>(), StartsWith("原始链接读取失败："));
  }
}

// Request text wins and is trimmed. A blank request with no brief file raises an error showing
// both ways to supply material. source.txt is read when present, and once brief.txt exists it is
// read instead, trimmed as well.
TEST_F(ScriptWriting, TheMaterialComesFromTheRequestOrTheTopicsBriefFiles) {
  EXPECT_EQ(load_user_brief(TOPIC, "  给定的材料 \n", std::string(CHANNEL)), "给定的材料");
  try {
    load_user_brief(TOPIC, " ", std::string(CHANNEL));
    ADD_FAILURE() << "expected the request for material";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "请提供素材：\n  方式一: tellvane --write-script 频道甲 灯塔往事 \"你的话题/材料\"\n"
              "  方式二: 在 " +
                  (topic_root() / "brief.md").string() + " 写入材料");
  }
  testing::write_file(topic_root() / "source.txt", "来源文本");
  EXPECT_EQ(load_user_brief(TOPIC, "", std::string(CHANNEL)), "来源文本");
  testing::write_file(topic_root() / "brief.txt", "\n简报文本\n");
  EXPECT_EQ(load_user_brief(TOPIC, "", std::string(CHANNEL)), "简报文本");
}

} // namespace
} // namespace tellvane::authoring
