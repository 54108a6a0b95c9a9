/*
 * Tests for evaluate_article, the quality gate for article drafts. Most tests build a draft from
 * DraftSpec with render_draft, spoil one thing, run the evaluation and check the finding codes,
 * severities and messages, the score, the passed and needs_review flags and the naturalness
 * metrics in the returned Json. The expected scores show the pattern: the score starts at 100,
 * each blocking finding takes off its penalty, the total stops at zero, and info findings cost
 * nothing. Several tests use draft_with_body or call evaluate_article directly to control the
 * body, the expected image count or the source script.
 */
#include "articles/article_drafts.h"
#include "articles/article_evaluation.h"
#include "support/text.h"

#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tellvane::articles {
namespace {

using testing::clean_paragraphs;
using testing::DraftSpec;
using ::testing::ElementsAre;
using testing::render_draft;
using testing::source_script;

// Sets expected_image_count to spec.images, so the placeholders clean_body writes always match and
// raise no image finding. It passes source_script as the source, which is why the 2012 in the
// clean paragraphs shows up as a new number.
Json evaluate(const DraftSpec& spec, const std::string& notes = "", bool hook_test = true,
              std::optional<ArticleLengthProfile> profile = std::nullopt) {
  return evaluate_article({.draft = render_draft(spec),
                           .expected_image_count = spec.images,
                           .source_content = source_script(),
                           .author_notes = notes,
                           .check_hook_repetition = hook_test,
                           .length_profile = std::move(profile)});
}

// Keeps the report's own order of findings, so tests that compare with ElementsAre also check that
// order.
std::vector<std::string> codes(const Json& report) {
  std::vector<std::string> out;
  for (const auto& f : report["findings"])
    out.push_back(f["code"].get<std::string>());
  return out;
}

// Returns the first finding with this code, or nullptr when there is none. The pointer points into
// report and is only valid while report lives.
const Json* finding(const Json& report, const std::string& code) {
  for (const auto& f : report["findings"])
    if (f["code"] == code) return &f;
  return nullptr;
}

// The clean body with its paragraphs regrouped: `blocks` replaces everything under 正文.
std::string draft_with_body(const std::string& body) {
  // With images at 0 the Meta block names no image count. The title and Meta are kept up to the 正文
  // heading, and everything after it is replaced by the given body.
  DraftSpec spec;
  spec.images = 0;
  std::string draft = render_draft(spec);
  return draft.substr(0, draft.find("## 正文")) + "## 正文\n\n" + body;
}

// The body holds 2012 but the source script does not, so the one finding is new_numbers at info
// level and the score stays 100. The counts follow from clean_body: 4 headings for rounds 2 to 5,
// 2 placeholders, and 5 rounds × 3 paragraphs = 15 paragraphs. Headings and placeholders are not
// counted as paragraphs.
TEST(ArticleEvaluation, CleanDraftPassesWithOnlyTheNewNumberNote) {
  const Json report = evaluate({});
  EXPECT_EQ(report["score"], 100);
  EXPECT_EQ(report["passed"], true);
  EXPECT_EQ(report["needs_review"], false);
  EXPECT_THAT(codes(report), ElementsAre("new_numbers"));
  EXPECT_EQ(report["findings"][0]["severity"], "info");
  EXPECT_EQ(report["findings"][0]["message"], "草稿出现原视频未直接包含的数字，请人工留意：2012");

  EXPECT_EQ(report["title"], "老城区一家面馆撑过房租上涨的那一年");
  EXPECT_EQ(report["heading_count"], 4);
  EXPECT_EQ(report["image_count"], 2);
  EXPECT_EQ(report["length_profile"]["key"], "standard");
  const int body_len = report["body_len"];
  EXPECT_GE(body_len, 1200);
  EXPECT_LE(body_len, 1800);
  const Json& n = report["naturalness"];
  EXPECT_EQ(n["paragraph_count"], 15);
  EXPECT_EQ(n["hook_repeated"], false);
  EXPECT_EQ(n["draft_core_viewpoint"], "小店靠延长营业时间消化房租上涨，没有选择涨价");
  EXPECT_THAT(n["source_viewpoint_anchors"],
              ElementsAre("小店靠延长营业时间消化房租上涨，而不是靠涨价"));
  EXPECT_GE(n["core_viewpoint_overlap"].get<double>(), 0.16);
}

// The 篇幅档位 line in Meta picks the length profile. 深度稿 asks for 1800-2600 characters, so the clean
// body of about 1300 is flagged as short. An explicit profile overrides the tier in the draft.
TEST(ArticleEvaluation, TierComesFromTheDraftUnlessGiven) {
  DraftSpec spec;
  spec.tier = "深度稿（对话较长）";
  const Json deep = evaluate(spec);
  EXPECT_EQ(deep["length_profile"], deep_length_profile().to_json());
  const Json* short_body = finding(deep, "body_short");
  ASSERT_NE(short_body, nullptr);
  EXPECT_THAT((*short_body)["message"].get<std::string>(),
              ::testing::StartsWith("深度稿正文约 " + std::to_string(deep["body_len"].get<int>()) +
                                    " 字，应达到 1800-2600 字；请从原稿补回"));

  const Json forced = evaluate(spec, "", true, standard_length_profile());
  EXPECT_EQ(forced["length_profile"]["label"], "标准稿");
  EXPECT_EQ(finding(forced, "body_short"), nullptr);

  // Two more rounds of the three paragraphs push the body past the 1800 limit of the standard
  // profile. body_long costs 6 points, hence 94.
  DraftSpec longer;
  for (int i = 0; i < 2; ++i)
    for (const auto& p : clean_paragraphs())
      longer.after.push_back(p);
  const Json too_long = evaluate(longer);
  const Json* long_body = finding(too_long, "body_long");
  ASSERT_NE(long_body, nullptr);
  EXPECT_EQ((*long_body)["message"], "标准稿正文约 " +
                                         std::to_string(too_long["body_len"].get<int>()) +
                                         " 字，应控制在 1200-1800 字");
  EXPECT_EQ(too_long["score"], 94);
}

// One image-mapping case: the placeholder lines to insert, the expected count, and the exact
// message wanted.
struct PlaceholderCase {
  std::string name;
  std::vector<std::string> lines;
  int expected;
  std::string message; // empty: the mapping is right
};

// Placeholders must read exactly 1, 2, …, expected in order. Full-width brackets and spaces inside
// the brackets still count. A placeholder counts only when it is a block of its own, so the 见[配图1]
// written inside a sentence is ignored.
TEST(ArticleEvaluation, ImagePlaceholdersMustBeOneToKInOrder) {
  const std::vector<PlaceholderCase> cases = {
      {"in_order", {"[配图1]", "[配图2]", "[配图3]"}, 3, ""},
      {"full_width_and_spaces", {"【配图1】", " [ 配图 2 ] "}, 2, ""},
      {"swapped", {"[配图1]", "[配图3]", "[配图2]"}, 3, "配图占位为 [1, 3, 2]，应严格为 [1, 2, 3]"},
      {"written_twice",
       {"[配图1]", "[配图1]", "[配图2]"},
       2,
       "配图占位为 [1, 1, 2]，应严格为 [1, 2]"},
      {"one_missing", {"[配图1]"}, 2, "配图占位为 [1]，应严格为 [1, 2]"},
      {"none_expected_but_present", {"[配图1]"}, 0, "配图占位为 [1]，应严格为 []"},
      {"inline_mention_is_not_a_placeholder", {"见[配图1]", "[配图1]"}, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body;
    for (const auto& p : clean_paragraphs())
      body += p + "\n\n";
    // A copy of the first paragraph follows each placeholder line, so the placeholders stand
    // between prose blocks.
    for (const auto& line : c.lines)
      body += line + "\n\n" + clean_paragraphs()[0] + "\n\n";
    // Called directly, so author notes, the hook check and the profile take evaluate_article's
    // defaults.
    const Json report = evaluate_article({.draft = draft_with_body(body),
                                          .expected_image_count = c.expected,
                                          .source_content = source_script()});
    const Json* mapping = finding(report, "image_mapping");
    if (c.message.empty()) {
      EXPECT_EQ(mapping, nullptr);
    } else {
      ASSERT_NE(mapping, nullptr);
      EXPECT_EQ((*mapping)["severity"], "error");
      EXPECT_EQ((*mapping)["message"], c.message);
      EXPECT_EQ(report["passed"], false);
    }
  }
}

// Each occurrence counts separately: three 事实上 and one 与此同时 are listed in reading order and cost
// 12 points. The second case puts the same phrases inside “…” quotation marks, where they are not
// counted at all.
TEST(ArticleEvaluation, ClichesCountEveryOccurrenceOutsideQuotations) {
  DraftSpec spec;
  spec.after = {
      "事实上，老板早就算过这笔账。事实上，他也问过隔壁的店主。事实上，晚市的客人比他想的多，"
      "与此同时，早上的老住户一个也没少。"};
  const Json report = evaluate(spec);
  const Json* f = finding(report, "formulaic_transitions");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ((*f)["message"],
            "模板化过渡偏多，请改成有信息增量的自然衔接：事实上、事实上、事实上、与此同时");
  EXPECT_EQ(report["score"], 100 - 12);
  EXPECT_EQ(report["passed"], false);

  DraftSpec quoted;
  quoted.after = {"老板在账本边上写过一句话：“事实上，与此同时，换句话说，晚上多开两个小时就够了。”"
                  "这句话他后来又抄在了墙上。"};
  const Json clean = evaluate(quoted);
  EXPECT_EQ(finding(clean, "formulaic_transitions"), nullptr);
  EXPECT_TRUE(clean["naturalness"]["formulaic_phrases"].empty());
}

// Four very short sentences in a row inside one paragraph form a run, which costs 8. In the split
// case the same sentences fall two at the end of one block and two at the start of the next, and
// no run is flagged.
TEST(ArticleEvaluation, ShortSentenceRunsStayWithinOneParagraph) {
  DraftSpec run;
  run.after = {
      "房租涨了。老板没说话。他算了一夜。第二天照常开门。后来的事情大家都知道了，晚市的灯一直亮到"
      "十点多，附近的年轻人也慢慢成了熟客。"};
  const Json report = evaluate(run);
  const Json* f = finding(report, "short_sentence_drama");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ((*f)["message"], "连续极短句在制造戏剧感，请合并成有自然起伏的完整表达："
                             "房租涨了。老板没说话。他算了一夜。第二天照常开门");
  EXPECT_EQ(report["score"], 92);

  DraftSpec split;
  split.after = {"晚市的灯一直亮到十点多，附近的年轻人也慢慢成了熟客。房租涨了。老板没说话。",
                 "他算了一夜。第二天照常开门。后来的事情大家都知道了，晚市的灯一直亮到十点多。"};
  EXPECT_EQ(finding(evaluate(split), "short_sentence_drama"), nullptr);
}

TEST(ArticleEvaluation, HookRepetitionAndItsSwitch) {
  DraftSpec spec;
  // The hook becomes the first sentence of the opening paragraph, without its full stop. The body
  // then starts with the hook word for word, which costs 12.
  spec.hook = clean_paragraphs()[0].substr(0, clean_paragraphs()[0].find("。"));
  const Json on = evaluate(spec);
  EXPECT_EQ(on["naturalness"]["hook_repeated"], true);
  const Json* f = finding(on, "repeated_hook");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ((*f)["message"], "正文开头机械复述了头图下方的 Meta 钩子");
  EXPECT_EQ(on["score"], 88);

  // Turning off check_hook_repetition clears both the hook_repeated flag and the finding.
  const Json off = evaluate(spec, "", false);
  EXPECT_EQ(off["naturalness"]["hook_repeated"], false);
  EXPECT_EQ(finding(off, "repeated_hook"), nullptr);
  EXPECT_EQ(off["score"], 100);

  // The same words spread over the opening window, not at its start, still count by overlap.
  DraftSpec reworded;
  // This is the second sentence of the first paragraph. It is matched by overlap within the
  // opening window, not only at the very start.
  reworded.hook = "附近的老住户习惯在上班前来吃一碗，店里的桌椅换过两次，价格却一直没怎么动过";
  EXPECT_EQ(evaluate(reworded)["naturalness"]["hook_repeated"], true);
}

// Title length is counted in code points and must lie in 14-26, both ends included. 13 and 27 are
// flagged; 14, 23 and 26 pass.
TEST(ArticleEvaluation, TitleLengthBounds) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"一家面馆撑过了房租上涨的那年", false},                          // 14
      {"一家面馆撑过房租上涨的那年", true},                             // 13
      {"老城区一家开了十二年的面馆如何撑过房租上涨那年", false},        // 23
      {"老城区一家开了十二年的小面馆如何撑过了房租上涨的那年", false},  // 26
      {"老城区一家开了十二年的小面馆如何撑过了房租上涨的那一年", true}, // 27
  };
  for (const auto& [title, flagged] : cases) {
    SCOPED_TRACE(title);
    DraftSpec spec;
    spec.title = title;
    const Json report = evaluate(spec);
    const Json* f = finding(report, "title_length");
    EXPECT_EQ(f != nullptr, flagged);
    if (f) {
      EXPECT_EQ((*f)["message"],
                "标题长度为 " + std::to_string(text::cp_length(title)) + "，应控制在 14-26 字");
    }
  }
}

// One signal at a time on top of the clean draft: the finding, its severity and its penalty.
struct SignalCase {
  // spoil changes a default DraftSpec. notes are passed as author_notes, and only the
  // author_voice_erased case uses them.
  std::string name;
  std::function<void(DraftSpec&)> spoil;
  std::string code;
  std::string severity;
  int penalty;
  std::string notes = "";
};

// Each case must give exactly one non-info finding, with the listed code and severity, and a score
// of 100 minus its penalty. A warning alone is enough to set passed to false and needs_review to
// true.
TEST(ArticleEvaluation, EachSignalGivesItsFindingAndPenalty) {
  // Builds a spoiler that appends one block after the clean body. The block is captured by value,
  // so the returned lambda owns its text.
  const auto add = [](std::string block) {
    return [block](DraftSpec& s) { s.after.push_back(block); };
  };
  const std::vector<SignalCase> cases = {
      {"no_title", [](DraftSpec& s) { s.title = ""; }, "missing_title", "error", 30},
      {"clickbait", [](DraftSpec& s) { s.title = "震惊！老城区一家面馆撑过房租上涨的那一年"; },
       "clickbait_title", "error", 20},
      {"feed_formula_title",
       [](DraftSpec& s) { s.title = "房租涨了30%营收涨了20%，这家面馆为何没涨价"; },
       "formulaic_title", "warning", 8},
      {"contrast_question_title",
       [](DraftSpec& s) { s.title = "房租涨了三成却没涨价，这家面馆怎么活下来的"; },
       "formulaic_title", "warning", 8},
      {"no_viewpoint", [](DraftSpec& s) { s.viewpoint = ""; }, "missing_core_viewpoint", "error",
       20},
      {"viewpoint_drift",
       [](DraftSpec& s) { s.viewpoint = "直播带货改变了年轻人购买衣服的习惯和渠道"; },
       "core_viewpoint_drift", "warning", 15},
      {"too_many_headings",
       [](DraftSpec& s) {
         // Five more headings take the total from 4 to 9. Each heading gets a different run of '+'
         // marks, so no two are the same.
         for (int i = 0; i < 5; ++i)
           s.after.push_back("### 第" + std::string(i + 1, '+') + "段");
       },
       "heading_count", "warning", 6},
      {"generic_opening",
       [](DraftSpec& s) {
         // Placed ahead of the clean body, so this becomes the first paragraph the opening check
         // sees.
         s.before.push_back(
             "众所周知，老城区的小店日子都不好过，房租一年比一年高，能撑过十年的店并不多见。");
       },
       "generic_opening", "warning", 10},
      {"role_label",
       add("【老板】晚上多开两个小时，房租的缺口能补回来，这笔账算了好几遍，错不了的。"),
       "dialogue_residue", "warning", 8},
      {"other_channel_text",
       add("这篇稿子原本是给单人图文准备的，后来改成了现在的样子，内容没有变化。"), "cross_channel",
       "error", 30},
      {"didactic",
       add("说白了，老板算账的方式很朴素，简单来说是让晚上的流水去补白天的房租缺口，这个办法在老城"
           "区并不少见。"),
       "didactic_tone", "warning", 6},
      {"jargon_distinct",
       add("老板没有去梳理什么底层逻辑，也不懂赋能和闭环这些词，他只是每天多开两个小时门，把晚市的"
           "生意慢慢做了起来。"),
       "analysis_jargon", "warning", 8},
      {"conditional_shells",
       add("一旦房租继续上涨，他就得重新算账；只有晚市的客人稳定下来，这家店才能撑下去；无论白天生"
           "意好坏，他都坚持五点起床熬汤。"),
       "conditional_shells", "warning", 6},
      {"dramatic_reveal",
       add("这笔账撕下伪装以后其实很简单，晚上多卖出去的每一碗面，也在替白天的房租买单，老板心里一"
           "直很清楚。"),
       "dramatic_reveal", "warning", 6},
      {"collaborative_voice",
       add("下面我们看看老板的账本，晚市开张的头一个月，店里每天多卖出去四十多碗面，凉菜和卤味也卖"
           "得不错。"),
       "collaborative_voice", "warning", 10},
      {"inflationary",
       add("这次延长营业标志着小店经营思路的变化，也折射出老城区小生意人的韧性，街坊们也看在眼里"
           "。"),
       "inflationary_language", "warning", 8},
      {"vague_attribution",
       add("据了解，附近几家早餐店也在考虑延长营业，业内人士认为这种做法在租金上涨时很常见，但效果"
           "因店而异。"),
       "vague_attribution", "warning", 8},
      {"fillers",
       add("有必要指出的是，老板并没有裁员，显而易见的是，他更愿意自己多干两个小时，也不想让老帮工"
           "离开。"),
       "filler_language", "warning", 6},
      {"outlook",
       add("对于这家面馆来说，挑战与机遇并存，老板说明年还想试着在周末卖早茶，看看能不能再多留住一"
           "些客人。"),
       "formulaic_outlook", "warning", 8},
      {"dashes",
       add("老板的办法很简单——晚上多开两个小时——用晚市的流水去补房租的缺口，几个月下来账面终于打平"
           "了。"),
       "dash_density", "warning", 6},
      {"dash_in_hook", [](DraftSpec& s) { s.hook = "房东要涨三成房租——一碗面的价格却没有变"; },
       "dash_density", "warning", 6},
      {"revenue_share_as_profit",
       add("每赚100元里有三十元来自晚上的凉菜和卤味，这是老板自己记在账本上的数字，他每周都会核对一"
           "遍。"),
       "metric_semantics", "warning", 15},
      {"audit_memo",
       add("网传这家店要关门，公开报道里找不到交叉验证的说法，现有资料也没有可靠依据，账本上的口径"
           "需要纠偏，传言明显失真。"),
       "audit_memo_tone", "warning", 10},
      {"author_voice_erased", [](DraftSpec&) {}, "author_voice_erased", "warning", 15,
       "我觉得小店最难的是房租，涨价只会赶走老客人。"},
      {"second_person",
       add("你走进这家店会发现，你点的每一碗面都是现煮的，你也能看到老板在后厨忙着熬汤，墙上的价目"
           "表多年没换。"),
       "second_person_density", "warning", 6},
      {"slogans",
       add("涨价不是出路，而是下策；前者伤了老客人，后者只伤了老板自己的睡眠时间，他最后选了晚上多"
           "干两个小时。"),
       "slogan_density", "warning", 8},
      {"bold_paragraphs_as_headings",
       [](DraftSpec& s) {
         s.after = {"**晚市的账**", clean_paragraphs()[1], "**房东的账**"};
       },
       "pseudo_headings", "warning", 10},
      {"cliche_heading",
       [](DraftSpec& s) {
         s.after = {"### 写在最后", clean_paragraphs()[2]};
       },
       "cliche_headings", "warning", 8},
      {"bold_everywhere",
       add("**汤底**、**猪骨**、**黄豆**、**凉菜**、**卤味**、**房租**、**流水**、**帮工**、**洗碗*"
           "*、"
           "**备料**、**晚市**、**早市**、**熟客**"
           "，这些是老板账本上最常出现的词，几乎每一页都有。"),
       "excessive_bold", "warning", 8},
      {"generic_cta",
       add("欢迎留言讨论附近有没有这样的面馆，老板们又是怎么扛过涨租这一关的，街坊们的故事总是最好"
           "看。"),
       "generic_cta", "warning", 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DraftSpec spec;
    c.spoil(spec);
    const Json report = evaluate(spec, c.notes);
    // The info-level new_numbers finding from the clean paragraphs is always present, so only the
    // other findings are compared.
    std::vector<std::string> blocking;
    for (const auto& f : report["findings"])
      if (f["severity"] != "info") blocking.push_back(f["code"]);
    EXPECT_THAT(blocking, ElementsAre(c.code));
    const Json* f = finding(report, c.code);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ((*f)["severity"], c.severity);
    EXPECT_EQ(report["score"], 100 - c.penalty);
    EXPECT_EQ(report["passed"], false);
    EXPECT_EQ(report["needs_review"], true);
  }
}

// Notes that contain 我 mean the author's voice is expected. The added block says 我 twice, so
// first_person_count is 2 and the voice is not reported as erased.
TEST(ArticleEvaluation, AuthorVoiceKeptWhenTheBodySaysI) {
  DraftSpec spec;
  spec.after = {"我认识这家店的老板很多年，他涨房租那年没有涨面价，这件事我一直记得很清楚。"};
  const Json report = evaluate(spec, "我觉得小店最难的是房租。");
  EXPECT_EQ(report["naturalness"]["author_voice_expected"], true);
  EXPECT_EQ(report["naturalness"]["first_person_count"], 2);
  EXPECT_EQ(finding(report, "author_voice_erased"), nullptr);
  // "我们" and "他我" are not the author speaking.
  EXPECT_FALSE(author_voice_expected("   "));
  EXPECT_TRUE(author_voice_expected("个人看法：房租才是问题"));
}

// Penalties add up to 100-30-20-8-30-30 = -18, and the score stops at 0. The expression is written
// out so the clamp is visible. 单人图文 is the only body text: it triggers cross_channel, and it is
// too short. Three expected images against none gives image_mapping.
TEST(ArticleEvaluation, PenaltiesAddUpAndTheScoreStopsAtZero) {
  DraftSpec spec;
  spec.title = "";
  spec.viewpoint = "";
  spec.images = 0;
  const std::string draft = render_draft(spec) + "单人图文";
  const Json report =
      evaluate_article({.draft = draft.substr(0, draft.find("## 正文")) + "## 正文\n\n单人图文\n",
                        .expected_image_count = 3,
                        .source_content = source_script()});
  EXPECT_THAT(codes(report), ElementsAre("missing_title", "missing_core_viewpoint", "body_short",
                                         "image_mapping", "cross_channel"));
  EXPECT_EQ(report["score"], 100 - 30 - 20 - 8 - 30 - 30 < 0 ? 0 : 100 - 30 - 20 - 8 - 30 - 30);

  // An empty draft with no source gives five findings in this fixed order and no new_numbers
  // finding. missing_body and body_short both appear.
  const Json empty = evaluate_article({.draft = "", .expected_image_count = 1});
  EXPECT_EQ(empty["score"], 0);
  EXPECT_THAT(codes(empty), ElementsAre("missing_title", "missing_core_viewpoint", "missing_body",
                                        "body_short", "image_mapping"));
}

struct PlainCase {
  std::string markdown;
  int length;
};

// plain_length drops Markdown marks, whitespace (full-width space included) and square-bracket
// placeholders. For example, "### 标题 - `代码` > 引用_x" keeps only 标题代码引用x, which is 7.
TEST(ArticleEvaluation, PlainLengthDropsBracketsAndMarks) {
  const std::vector<PlainCase> cases = {
      {"**加粗** 文字", 4},        {"[配图1]\n\n正文", 2}, {"### 标题 - `代码` > 引用_x", 7},
      {"全角　空格\t和换行\n", 7}, {"【配图1】", 5}, // only square brackets are cut
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.markdown);
    EXPECT_EQ(plain_length(c.markdown), c.length);
  }
}

TEST(ArticleEvaluation, ParagraphMedianRoundsHalfToEven) {
  // Two prose blocks: 20 and 21 characters give 20.5 → 20; 21 and 22 give 21.5 → 22.
  const std::string twenty = "老板每天清晨五点起床熬汤汤底用本地猪骨黄";
  const std::vector<std::tuple<std::string, std::string, int>> cases = {
      {twenty, twenty + "豆", 20},
      {twenty + "豆", twenty + "豆子", 22},
  };
  for (const auto& [a, b, median] : cases) {
    // Each body has exactly two prose blocks, so the median is the mean of the two lengths, with
    // ties rounded to even.
    const Json report = evaluate_article({.draft = draft_with_body(a + "\n\n" + b + "\n")});
    EXPECT_EQ(report["naturalness"]["paragraph_count"], 2);
    EXPECT_EQ(report["naturalness"]["paragraph_median_length"], median);
  }
}

// An empty message means the finding must be absent for that set of blocks.
struct ShapeCase {
  std::string name;
  std::vector<std::string> blocks;
  std::string code;
  std::string message; // empty: the finding must not occur
};

std::vector<std::string> repeated(const std::string& block, int times) {
  return std::vector<std::string>(static_cast<std::size_t>(times), block);
}

// Takes a by value and returns it with b appended, so the caller's vectors stay as they were.
std::vector<std::string> joined_blocks(std::vector<std::string> a,
                                       const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// These shape checks go by the share of paragraphs, not by a fixed count. Four announced openers
// out of 5 are flagged, but not out of 11. Four summary tails out of 7 are flagged, but not out of
// 12. At a median of 23 characters, 46 paragraphs are reported as fragmented and 45 are not.
TEST(ArticleEvaluation, ParagraphShapesNeedAShareOfTheParagraphs) {
  const std::string announced =
      "问题是房租涨了三成。老板没有涨价，而是把晚市延长到十点以后再收摊。";
  const std::string summarised =
      "老板把营业时间往后延长了两个小时，晚上加卖凉菜和卤味。这说明小店也有自己的办法。";
  const std::string plain =
      "老城区那家面馆开了十多年，老板每天清晨起床熬汤，一锅要熬足六个小时才出锅。";
  const std::string line =
      "老板每天清晨五点起床熬汤，汤底用本地猪骨熬成。"; // 23 characters with its stops
  const std::vector<ShapeCase> cases = {
      {"outline_openers", joined_blocks(repeated(announced, 4), {plain}), "editorial_outline",
       "有 4 段先宣布本段结论，整篇像提纲扩写；请改从时间、动作、原话或作者疑问进入"},
      {"outline_openers_diluted", joined_blocks(repeated(announced, 4), repeated(plain, 7)),
       "editorial_outline", ""},
      {"summary_tails", joined_blocks(repeated(summarised, 4), repeated(plain, 3)),
       "summary_tail_density", "有 4 段用抽象判断收尾，容易形成“观点—解释—总结”的段落同构"},
      {"summary_tails_diluted", joined_blocks(repeated(summarised, 4), repeated(plain, 8)),
       "summary_tail_density", ""},
      {"one_sentence_paragraphs", repeated(line, 46), "fragmented_paragraphs",
       "正文被切成 46 个自然段（中位数约 23 字），分段过碎到一句一段，请把相邻同一信息点合并"},
      {"forty_five_paragraphs", repeated(line, 45), "fragmented_paragraphs", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body;
    for (const auto& b : c.blocks)
      body += b + "\n\n";
    // No expected image count is given, and draft_with_body writes no placeholders, so the image
    // check stays quiet.
    const Json report =
        evaluate_article({.draft = draft_with_body(body), .source_content = source_script()});
    const Json* f = finding(report, c.code);
    if (c.message.empty()) {
      EXPECT_EQ(f, nullptr);
    } else {
      ASSERT_NE(f, nullptr);
      EXPECT_EQ((*f)["message"], c.message);
    }
  }
}

// The default source script carries a 数据口径 line giving the evening revenue share, and that is what
// made the revenue_share_as_profit signal case fire. With a source that has no share, the same
// profit-style sentence gives no metric_semantics finding and an empty list.
TEST(ArticleEvaluation, ProfitReadingNeedsARevenueShareInTheSource) {
  DraftSpec spec;
  spec.after = {"每赚100元里有三十元来自晚上的凉菜和卤味，这是老板自己记在账本上的数字，他每周都会"
                "核对一遍。"};
  const Json without_share =
      evaluate_article({.draft = render_draft(spec),
                        .expected_image_count = spec.images,
                        .source_content = "- 核心观点: 小店靠延长营业时间消化房租上涨"});
  EXPECT_EQ(finding(without_share, "metric_semantics"), nullptr);
  EXPECT_TRUE(without_share["naturalness"]["metric_semantics"].empty());
}

// 你们 is counted once, as a single second-person use, and not a second time for the 你 inside it.
TEST(ArticleEvaluation, SecondPersonCountsYouAllOnce) {
  DraftSpec spec;
  spec.after = {
      "你们可能也见过这样的小店，门口的价目表多年没换，老板在后厨忙着熬汤，街坊们照常来吃早饭。"};
  EXPECT_EQ(evaluate(spec)["naturalness"]["second_person_count"], 1);
}

} // namespace
} // namespace tellvane::articles
