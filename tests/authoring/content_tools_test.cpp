// The content tools: which prompts they gather and how the context is cut, the rule-based
// results a creator gets without a working model, and the model path against the simulator's
// scripted chat endpoint.

#include "authoring/content_tools.h"
#include "authoring/simulated_services.h"
#include "common/temp_dir.h"
#include "storage/config.h"
#include "support/text.h"

#include <fmt/format.h>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <set>

namespace tellvane::authoring {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ScopedEnv;
using ::testing::StartsWith;
using testing::write_file;

// Results are compared against these exact texts: the first when no key is configured, the second
// when the model's reply holds no usable object.
constexpr const char* NO_KEY_WARNING = "未配置 DEEPSEEK_API_KEY，已使用本地规则兜底。";
constexpr const char* NO_JSON_WARNING = "模型未返回合法 JSON，已使用本地规则兜底。";

// Builds long inputs whose length in code points is easy to compute: pieces times the length of
// the piece.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i)
    out += piece;
  return out;
}

// A creator's disk: <root>/home is the user home with three channel folders, one of them with a
// blank prompt, plus a prompt folder that is no channel; the customer prompt library
// TLVN-Prompt/customers sits beside the home, with prompts at the wrong depth that must not
// count.
class ContentTools : public testing::SimulatedServices {
protected:
  // The base SetUp must run first, because settings_file reads the simulator's address. The blank
  // prompt of 空白 and the empty one of 客户A/留空 are left out of the sources. 草稿 is not made a
  // channel, yet its prompt still counts as a project template. Customer prompts count only two
  // levels down, so 客户B/prompt.md and 知识/深层 are skipped. The .env written with no key makes every
  // tool fall back until a test calls use_model.
  void SetUp() override {
    SimulatedServices::SetUp();
    env_.set("VIDEO_MAKER_HOME", home().string());

    testing::make_channel(templates(), "频道甲");
    testing::make_channel(templates(), "频道乙");
    testing::make_channel(templates(), "空白");
    write_file(templates() / "频道甲" / "prompt.md", "\n甲频道规则\n");
    write_file(templates() / "频道乙" / "prompt.md", "乙频道规则");
    write_file(templates() / "空白" / "prompt.md", " \n\n");
    write_file(templates() / "草稿" / "prompt.md", "草稿规则");
    const fs::path customers = root_.path() / "TLVN-Prompt" / "customers";
    write_file(customers / "客户A" / "带货" / "prompt.md", "客户A带货规则");
    write_file(customers / "客户A" / "留空" / "prompt.md", "");
    write_file(customers / "客户B" / "prompt.md", "放错一层");
    write_file(customers / "客户B" / "知识" / "prompt.md", "客户B知识规则");
    write_file(customers / "客户B" / "知识" / "深层" / "prompt.md", "放深一层");
    settings_file("");
    config::load();
  }

  fs::path home() const { return root_.path() / "home"; }
  fs::path templates() const { return home() / "模板文件"; }
  // The settings file lives in the user home that VIDEO_MAKER_HOME points to.
  fs::path env_file() const { return home() / ".env"; }

  // The `.env` file. Tests that use the model rewrite it after start-up on purpose: the tools
  // must re-read the settings before each call, as the workbench saves them while running.
  void settings_file(const std::string& lines) {
    // When the caller's lines set their own base URL, the simulator's address is left out so the
    // caller's value wins; the no_connection case relies on this.
    const bool own_address = lines.find("DEEPSEEK_BASE_URL=") != std::string::npos;
    // DEFAULT_TEMPLATE always comes first and the caller's lines always come last.
    write_file(env_file(),
               "DEFAULT_TEMPLATE=频道甲\n" +
                   (own_address
                        ? std::string()
                        : "DEEPSEEK_BASE_URL=" + sim_->variables().at("DEEPSEEK_BASE_URL") + "\n") +
                   lines);
  }

  // Only the key is added; the simulator address comes from settings_file.
  void use_model() { settings_file("DEEPSEEK_API_KEY=sk-tools-test\n"); }

  testing::TempDir root_;
  testing::IsolatedSettings settings_;
  // Members are initialized in declaration order, so settings_ exists before env_ binds to its
  // env.
  ScopedEnv& env_ = settings_.env;
};

// --- prompt sources and context ----------------------------------------------------------------

TEST_F(ContentTools, PromptSourcesComeInOrderEachFileOnce) {
  // Each source is compared by label and text. The current channel comes first. The other template
  // folders follow in code point order (草稿, 频道乙, 频道甲), then the customer prompts. Without a key,
  // DEFAULT_TEMPLATE does not move 频道甲 to the front.
  struct Case {
    const char* name;
    std::optional<std::string> key;
    std::vector<std::pair<std::string, std::string>> expected; // label, text
  } cases[] = {
      {"current_channel_first_and_not_again",
       "频道乙",
       {{"当前频道：频道乙", "乙频道规则"},
        {"项目模板：草稿", "草稿规则"},
        {"项目模板：频道甲", "甲频道规则"},
        {"客户Prompt：客户A/带货", "客户A带货规则"},
        {"客户Prompt：客户B/知识", "客户B知识规则"}}},
      {"without_a_channel",
       std::nullopt,
       {{"项目模板：草稿", "草稿规则"},
        {"项目模板：频道乙", "乙频道规则"},
        {"项目模板：频道甲", "甲频道规则"},
        {"客户Prompt：客户A/带货", "客户A带货规则"},
        {"客户Prompt：客户B/知识", "客户B知识规则"}}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& source : collect_prompt_sources(c.key)) {
      got.emplace_back(source.label, source.text);
      // Every source keeps the path of the prompt.md it was read from.
      EXPECT_EQ(source.path.filename(), "prompt.md") << c.name;
    }
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST_F(ContentTools, AFirstPromptOverTheLimitFillsTheContextAlone) {
  // 60000 characters plus a heading exceed the per-source cap, so this prompt is cut both as a
  // source and in the context.
  write_file(templates() / "频道甲" / "prompt.md", "# 甲\n" + repeat("长", 60000));
  const auto sources = collect_prompt_sources("频道甲");
  ASSERT_FALSE(sources.empty());
  // A source is cut to 50000 code points and the marker is then appended, so its length is 50000
  // plus the marker.
  EXPECT_EQ(text::cp_length(sources[0].text), 50000u + text::cp_length("\n\n[...已截断...]"));
  EXPECT_THAT(sources[0].text, ::testing::EndsWith("长\n\n[...已截断...]"));

  // Even cut, the first source alone fills the context to within 200 characters of the limit.
  const std::string context = prompt_context("频道甲", MAX_CONTEXT_CHARS);
  EXPECT_LE(text::cp_length(context), MAX_CONTEXT_CHARS);
  EXPECT_GE(text::cp_length(context), MAX_CONTEXT_CHARS - 200);
  EXPECT_THAT(context, StartsWith("### 当前频道：频道甲\n路径："));
  EXPECT_THAT(context, HasSubstr("\n# 甲\n长长长"));
  // In the context the marker follows a single newline, unlike the blank line used in the source
  // text.
  EXPECT_THAT(context, ::testing::EndsWith("长\n[...已截断...]"));
  // Once the first piece fills the room, no later source appears.
  EXPECT_THAT(context, Not(HasSubstr("项目模板")));
}

// A later prompt is cut to the room that is left, or left out with everything after it once the
// room is 400 characters or less.
TEST_F(ContentTools, ALaterPromptIsCutOrTheContextEnds) {
  // 2000 characters of a single code point make the kept length of the cut piece easy to check.
  const std::string second_text = repeat("稿", 2000);
  write_file(templates() / "草稿" / "prompt.md", second_text);
  const fs::path second_path = templates() / "草稿" / "prompt.md";
  // Without a limit the context holds every source, which gives the offsets used below.
  const std::string full = prompt_context("频道乙");
  const auto cut = full.find("\n\n### 项目模板：草稿");
  ASSERT_NE(cut, std::string::npos);
  // The first piece counts with the blank line its header opens with.
  const std::size_t first = text::cp_length(full.substr(0, cut)) + 1;
  // The header starts with a single newline because the other one is already counted in first.
  const std::size_t header =
      text::cp_length("\n### 项目模板：草稿\n路径：" + second_path.string() + "\n");

  struct Case {
    const char* name;
    std::size_t room;
    bool second_kept;
  } cases[] = {{"room_401_keeps_a_cut_piece", 401, true}, {"room_400_ends", 400, false}};
  for (const auto& c : cases) {
    // The limit leaves exactly room characters for the body of the second piece. A room of 401
    // keeps that many characters and then the marker; a room of 400 drops the piece and everything
    // after it.
    const std::string context = prompt_context("频道乙", first + header + 40 + c.room);
    EXPECT_THAT(context, StartsWith("### 当前频道：频道乙\n路径：")) << c.name;
    EXPECT_THAT(context, Not(HasSubstr("频道甲"))) << c.name;
    if (c.second_kept)
      EXPECT_THAT(context,
                  ::testing::EndsWith("\n### 项目模板：草稿\n路径：" + second_path.string() + "\n" +
                                      repeat("稿", c.room) + "\n[...已截断...]"))
          << c.name;
    else
      EXPECT_EQ(context, full.substr(0, cut)) << c.name;
  }
}

// --- rule-based results ------------------------------------------------------------------------

struct FallbackCase {
  const char* name;
  // Each case calls one tool with its own inputs and returns that tool's result object.
  std::function<Json()> run;
  Json expected; // the keys to compare
};

std::string padded_script(int filler_lines) {
  std::string script = "# 奶茶店的账本\n";
  for (int i = 0; i < filler_lines; ++i)
    script += "【男】这是一段铺垫。\n\n";
  return script + "【女】其实危机来了，3 亿没了，关注我。\n";
}

// Builds a scorecard array in the given order, each entry holding name, score and reason.
Json card(std::initializer_list<std::tuple<const char*, Json, const char*>> items) {
  Json out = Json::array();
  for (const auto& [name, score, reason] : items)
    out.push_back(Json{{"name", name}, {"score", score}, {"reason", reason}});
  return out;
}

TEST_F(ContentTools, WithoutAKeyEveryToolAnswersByItsRules) {
  const Json links = Json::array({Json{{"platform", "douyin"}, {"url", "https://v.example/1"}},
                                  Json{{"platform", "xhs"}, {"url", "https://x.example/2"}}});
  // The topic-length cases show familiarity granted up to 18 code points: the 18-character topic
  // scores 1.1 and the 19-character one scores 0.0. Long material lifts 4.2 to 5.0 and no higher.
  // The long heading is taken even when indented and marked ##, and is cut to 30 characters for
  // the video title and 14 for the cover. Only one variant is expected even though 5 were asked
  // for.
  const FallbackCase cases[] = {
      {"scorer_milk_tea",
       [] { return douyin_topic_scorer("为什么这家奶茶品牌突然关店", "", std::nullopt); },
       {{"tool", "douyin_topic_scorer"},
        {"topic", "为什么这家奶茶品牌突然关店"},
        {"total_score", 3.2},
        {"verdict", "先改角度"},
        {"scorecard", card({{"大众熟悉度", 1, "能快速建立认知锚点"},
                            {"钱的数字", 0, "需要补收入、估值、成本、亏损等数字"},
                            {"反差强度", 1, "已有转折/危机词"},
                            {"结局危机", 1, "已有变化/结果线索"},
                            {"横向扩展", 0.5, "可继续判断是否能做成系列"}})},
        {"best_angle", "为什么这家奶茶品牌突然关店：为什么突然变了，谁赚到了，谁承担代价？"}}},
      {"scorer_money_in_topic",
       [] { return douyin_topic_scorer("为什么这家奶茶品牌突然关店，亏损 3 亿", "", "频道甲"); },
       {{"total_score", 4.2}, {"verdict", "建议生成"}}},
      {"scorer_money_in_brief",
       [] { return douyin_topic_scorer("为什么这家奶茶品牌突然关店", "去年亏损了", "频道甲"); },
       {{"total_score", 4.2}, {"verdict", "建议生成"}}},
      {"scorer_entrepreneur_is_familiar",
       [] { return douyin_topic_scorer("雷军在发布会上讲的那段关于造车初心的长篇故事", "", {}); },
       {{"total_score", 1.1}, {"verdict", "暂不建议生成"}}},
      {"scorer_topic_of_18_is_familiar",
       [] { return douyin_topic_scorer("我家楼下那只每天准时来散步的橘猫一生", "", {}); },
       {{"total_score", 1.1}}},
      {"scorer_topic_of_19_is_not",
       [] { return douyin_topic_scorer("我家楼下那只每天准时来散步的橘猫的一生", "", {}); },
       {{"total_score", 0.0}, {"verdict", "暂不建议生成"}}},
      {"scorer_long_material_adds_at_most_0_8",
       [] {
         return douyin_topic_scorer("为什么这家奶茶品牌突然关店，亏损 3 亿", repeat("材料", 2000),
                                    {});
       },
       {{"total_score", 5.0}, {"verdict", "建议生成"}}},
      {"doctor_bare_script",
       [] { return script_viral_doctor("# 标题\n普通的一段话。", {}, ""); },
       {{"tool", "script_viral_doctor"},
        {"overall_score", 2.0},
        {"verdict", "可发布但建议再打磨"},
        {"checks", {{"has_dialogue", false}, {"has_numbers", false}}}}},
      {"doctor_everything_present",
       [] {
         return script_viral_doctor(
             "# 为什么它不灵了\n【男】去年营收 3 亿。\n【女】后来翻车了。\n关注我，下期接着讲。",
             "频道甲", "材料");
       },
       {{"overall_score", 5.0},
        {"scorecard", card({{"开头钩子", 1.0, "前 5 秒已甩出反差/疑问"},
                            {"信息密度", 1.0, "有具体数字/案例/证据支撑"},
                            {"反差冲突", 1.0, "已有反差/转折/颠覆点"},
                            {"节奏留存", 1.0, "分镜/对话结构清晰，节奏不拖"},
                            {"结尾引导", 1.0, "结尾已有关注/点赞/系列引导"}})},
        {"checks", {{"has_dialogue", true}, {"has_numbers", true}}}}},
      // Blank lines do not count toward the opening; the title is line 1.
      {"doctor_hook_on_line_20",
       [] { return script_viral_doctor(padded_script(18), {}, ""); },
       {{"overall_score", 5.0}}},
      {"doctor_hook_on_line_21",
       [] { return script_viral_doctor(padded_script(19), {}, ""); },
       {{"overall_score", 4.5}}},
      {"ab_without_heading",
       [] { return title_cover_ab_generator("没有标题的一段正文。", {}); },
       {{"tool", "title_cover_ab_generator"},
        {"platform", "douyin"},
        {"recommended_index", 0},
        {"variants", Json::array({Json{{"video_title", "这一期视频，真正的转折点是什么？"},
                                       {"cover_title", "这一期视频"},
                                       {"cover_subtitle", "一笔账讲清楚"},
                                       {"hook_type", "反差+数字"},
                                       {"why", "用疑问和账本感提升点击欲"},
                                       {"risk", "低"}}})}}},
      {"ab_long_heading_is_cut",
       [] {
         return title_cover_ab_generator(
             "导语一行\n  ## 一二三四五六七八九十一二三四五六七八九十一二三四五\n# 第二个标题", {},
             "kuaishou", 5);
       },
       {{"platform", "kuaishou"},
        {"variants",
         Json::array(
             {Json{{"video_title", "一二三四五六七八九十一二三四五六七八九十一二三四五，真正的转"},
                   {"cover_title", "一二三四五六七八九十一二三四"},
                   {"cover_subtitle", "一笔账讲清楚"},
                   {"hook_type", "反差+数字"},
                   {"why", "用疑问和账本感提升点击欲"},
                   {"risk", "低"}}})}}},
      {"replay_counts_links",
       [&links] { return post_publish_replay("奶茶关店", "频道甲", "# 奶茶", links, ""); },
       {{"tool", "post_publish_replay"},
        {"verdict", "需要补充播放、完播、点赞、评论等数据后复盘"},
        {"likely_reason", "当前仅有投放链接，缺少表现指标。"},
        {"series_ideas", Json::array({"奶茶关店 的同类横向系列"})},
        {"release_links_count", 2}}},
      {"replay_without_links",
       [] { return post_publish_replay("奶茶关店", {}, "", Json(), "播放 300"); },
       {{"release_links_count", 0}}},
  };
  for (const auto& c : cases) {
    const Json result = c.run();
    // value(key, Json()) turns a missing key into null, so an absent field fails rather than being
    // skipped.
    for (const auto& [key, value] : c.expected.items())
      EXPECT_EQ(result.value(key, Json()), value) << c.name << " " << key;
    // Every rule-based result is marked as not using the model and carries the no-key warning.
    EXPECT_EQ(result.value("model_used", Json()), false) << c.name;
    EXPECT_EQ(result.value("warning", Json()), NO_KEY_WARNING) << c.name;
  }
  // The simulator recorded nothing, which proves the key check happens before any request.
  EXPECT_TRUE(chat_requests().empty()) << "no request may go out without a key";
}

TEST_F(ContentTools, ResultTextKeepsChineseAndIndentsByTwo) {
  // Two-space indentation, non-ASCII text left unescaped and keys in insertion order.
  EXPECT_EQ(tool_result_json(Json{{"verdict", "先改角度"}, {"scores", Json::array({1})}}),
            "{\n  \"verdict\": \"先改角度\",\n  \"scores\": [\n    1\n  ]\n}");
}

// --- the model path ------------------------------------------------------------------------------

TEST_F(ContentTools, TheModelsObjectIsTheResultWhereverItSitsInTheReply) {
  // Written after SetUp, so the tools must re-read the settings to see the key.
  use_model();
  // The model's own model_used is kept as it came. The doctor's overall_score is replaced when the
  // card has numeric scores: the expected values match scores clamped to 0..1, averaged and scaled
  // to five, so (1 + 0.5 + 1) / 3 × 5 ≈ 4.2 and (0.5 + 1) / 2 × 5 ≈ 3.8, with non-numeric scores
  // ignored. A reply that is only an array or prose gives the rule result with the no-JSON
  // warning.
  struct Case {
    const char* name;
    const char* reply;
    std::function<Json()> run;
    Json expected;
  } cases[] = {
      {"fenced_json",
       "```json\n{\"total_score\": 4.6, \"verdict\": \"建议生成\"}\n```",
       [] { return douyin_topic_scorer("奶茶关店", "", "频道甲"); },
       {{"total_score", 4.6}, {"verdict", "建议生成"}, {"model_used", true}}},
      {"text_around_the_object",
       "好的，结论如下：\n{\"verdict\": \"先改角度\", \"risk_flags\": []}\n以上供参考。",
       [] { return douyin_topic_scorer("奶茶关店", "", "频道甲"); },
       {{"verdict", "先改角度"}, {"risk_flags", Json::array()}, {"model_used", true}}},
      {"the_models_own_model_used_stays",
       "{\"model_used\": false, \"verdict\": \"x\"}",
       [] { return douyin_topic_scorer("奶茶关店", "", "频道甲"); },
       {{"verdict", "x"}, {"model_used", false}}},
      {"array_only_falls_back",
       "[{\"verdict\": \"建议生成\"}]",
       [] { return douyin_topic_scorer("为什么这家奶茶品牌突然关店", "", "频道甲"); },
       {{"verdict", "先改角度"}, {"model_used", false}, {"warning", NO_JSON_WARNING}}},
      {"prose_falls_back",
       "这个选题不错。",
       [] { return title_cover_ab_generator("# 奶茶", "频道甲"); },
       {{"tool", "title_cover_ab_generator"}, {"model_used", false}, {"warning", NO_JSON_WARNING}}},
      {"doctor_score_is_the_card_average",
       R"({"overall_score": 9, "scorecard": [{"name": "a", "score": 1}, {"name": "b", "score": 0.5},
           {"name": "c", "score": "x"}, {"name": "d", "score": 2}]})",
       [] { return script_viral_doctor("# 奶茶", "频道甲", ""); },
       {{"overall_score", 4.2}, {"model_used", true}}},
      {"doctor_reads_numeric_text",
       R"({"scorecard": [{"name": "a", "score": "0.5"}, {"name": "b", "score": 1}]})",
       [] { return script_viral_doctor("# 奶茶", "频道甲", ""); },
       {{"overall_score", 3.8}}},
      {"doctor_keeps_its_score_without_numbers",
       R"({"overall_score": 3.3, "scorecard": [{"name": "a", "score": "高"}, {"name": "b"}]})",
       [] { return script_viral_doctor("# 奶茶", "频道甲", ""); },
       {{"overall_score", 3.3}}},
      {"replay_object",
       R"({"problem_type": "前5秒", "next_actions": ["改开头"]})",
       [] { return post_publish_replay("奶茶", "频道甲", "", Json::array(), "完播 12%"); },
       {{"problem_type", "前5秒"}, {"model_used", true}}},
  };
  for (const auto& c : cases) {
    // One scripted reply per case, consumed by that case's single request.
    chat_replies(Json::array({Json{{"content", c.reply}}}));
    const Json result = c.run();
    for (const auto& [key, value] : c.expected.items())
      EXPECT_EQ(result.value(key, Json()), value) << c.name << " " << key;
    // Only results taken from the model must come without a warning.
    if (c.expected.value("model_used", Json()) != false) {
      EXPECT_FALSE(result.contains("warning")) << c.name;
    }
  }
  // Each case sends exactly one request, including those whose reply later falls back.
  EXPECT_EQ(chat_requests().size(), std::size(cases));
}

TEST_F(ContentTools, TheRequestCarriesThePromptContextAndTheToolsInputs) {
  use_model();
  chat_replies(Json::array({Json{{"content", "{}"}}}));
  // The padded topic shows the tool trims its input before writing it into the prompt.
  douyin_topic_scorer("  奶茶关店  ", "去年亏损 3 亿", "频道乙");
  const auto requests = chat_requests();
  ASSERT_EQ(requests.size(), 1u);
  const Json& body = requests[0]["body"];
  std::set<std::string> keys;
  // JSON mode is left off here; the object is found by the reader instead.
  for (const auto& [key, value] : body.items())
    keys.insert(key);
  // No JSON mode, and thinking switched off: the service thinks unless told not to.
  EXPECT_EQ(keys, (std::set<std::string>{"model", "messages", "max_tokens", "thinking"}));
  EXPECT_EQ(body["thinking"], (Json{{"type", "disabled"}}));
  // The tool calls use the same 6000-token cap as TOOL_MAX_TOKENS.
  EXPECT_EQ(body["max_tokens"], 6000);
  ASSERT_EQ(body["messages"].size(), 2u);
  EXPECT_EQ(body["messages"][0],
            (Json{{"role", "system"},
                  {"content", "你是抖音爆款选题策划师。只输出 JSON，不要 Markdown。"}}));
  const std::string user = body["messages"][1]["content"];
  // The user message embeds the whole default-length prompt context for the channel, so customer
  // prompts appear too.
  EXPECT_THAT(user, HasSubstr("本地频道/客户 prompt 摘要：\n" + prompt_context("频道乙") + "\n"));
  EXPECT_THAT(user, HasSubstr("### 客户Prompt：客户B/知识"));
  EXPECT_THAT(user, HasSubstr("\n选题：奶茶关店\n"));
  // The material comes last, after its label.
  EXPECT_THAT(user, ::testing::EndsWith("材料：\n去年亏损 3 亿"));
  // The prompt names every field the result is expected to hold.
  for (const char* field : {"total_score", "scorecard", "best_angle", "hook_candidates",
                            "rewrite_suggestions", "risk_flags", "prompt_sources_used"})
    EXPECT_THAT(user, HasSubstr(field));
}

TEST_F(ContentTools, LongInputsKeepTheirHeadAndTail) {
  use_model();
  chat_replies(Json::array({Json{{"content", "{}"}}}));
  // The content is longer than 50000 code points, so the middle is cut out.
  const std::string content = "# 开头\n" + repeat("中", 60000) + "\n关注我，下期见";
  script_viral_doctor(content, "频道甲", "");
  const auto requests = chat_requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string user = requests[0]["body"]["messages"][1]["content"];
  // The first 25000 and the last 25000 code points are joined by the middle marker, so the closing
  // line survives.
  const std::string clipped =
      text::cp_cut(content, 25000) + "\n\n[...中间已截断...]\n\n" +
      text::from_u32(text::to_u32(content).substr(text::cp_length(content) - 25000));
  EXPECT_THAT(user, ::testing::EndsWith("content.md：\n" + clipped));
}

TEST_F(ContentTools, TheVariantCountIsKeptBetweenThreeAndTwelve) {
  use_model();
  // Counts are clamped to 3..12, except 0, which gives 8; a negative count still gives 3.
  const std::pair<int, int> cases[] = {{20, 12}, {1, 3}, {0, 8}, {-4, 3}, {8, 8}, {12, 12}};
  for (const auto& [given, asked] : cases) {
    // No reply is scripted, so the request is still recorded even though no model answer arrives.
    sim_->reset();
    title_cover_ab_generator("# 奶茶", "频道甲", "xiaohongshu", given);
    const auto requests = chat_requests();
    ASSERT_EQ(requests.size(), 1u) << given;
    EXPECT_THAT(requests[0]["body"]["messages"][1]["content"].get<std::string>(),
                StartsWith(fmt::format("请为 xiaohongshu 生成 {} 组标题/封面 A/B 方案。", asked)))
        << given;
  }
}

TEST_F(ContentTools, AFailedCallFallsBackWithTheReason) {
  struct Case {
    const char* name;
    std::string settings;
    Json replies;
    std::string warning_start;
  } cases[] = {
      {"no_key", "", Json::array(), NO_KEY_WARNING},
      {"http_500", "DEEPSEEK_API_KEY=sk-tools-test\n",
       Json::array({Json{{"status", 500}, {"error", "upstream exploded"}}}),
       "模型调用失败，已使用本地规则兜底：DeepSeek 返回 HTTP 500：upstream exploded"},
      {"http_402", "DEEPSEEK_API_KEY=sk-tools-test\n",
       Json::array({Json{{"status", 402}, {"error", "Insufficient Balance"}}}),
       "模型调用失败，已使用本地规则兜底：DeepSeek 返回 HTTP 402：Insufficient Balance"},
      {"no_connection", "DEEPSEEK_API_KEY=sk-tools-test\nDEEPSEEK_BASE_URL=http://127.0.0.1:1\n",
       Json::array(), "模型调用失败，已使用本地规则兜底：连接 DeepSeek 失败："},
  };
  for (const auto& c : cases) {
    // Clears any scripted replies left by the previous case before writing new settings.
    control("DELETE", "/_sim/chat/script");
    // The settings change between calls with no reload, so each call must read them again.
    settings_file(c.settings);
    if (!c.replies.empty()) chat_replies(c.replies);
    const Json result = douyin_topic_scorer("为什么这家奶茶品牌突然关店", "", "频道甲");
    EXPECT_EQ(result.value("model_used", Json()), false) << c.name;
    EXPECT_THAT(result.value("warning", ""), StartsWith(c.warning_start)) << c.name;
    // Whatever the reason for the failure, the rule result is the same 3.2 as with no key; only
    // the warning differs.
    EXPECT_EQ(result.value("total_score", Json()), 3.2) << c.name;
  }
}

} // namespace
} // namespace tellvane::authoring
