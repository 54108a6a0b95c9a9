// Scene timeline planning: the pure rules (scene counts, the cover reservation, what a model plan
// must satisfy, spans and splitting) by tables, then whole builds against real MP3 files and
// the simulator's scripted chat replies — the model's plan, every way it can fail over to the
// rule-based plan, and when a file on disk is reused.

#include "production/media_tools.h"
#include "storage/scene_timeline_file.h"
#include "storage/subtitle_file.h"
#include "support/files.h"
#include "support/json_file.h"
#include "support/process.h"
#include "visuals/timeline/scene_timeline.h"
#include "visuals/timeline/scene_timeline_rules.h"
#include "visuals_fixture.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <map>

namespace tellvane::visuals::testing {
namespace {

using namespace timeline;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using visuals::TimelineMode;

// Each start gives one cue lasting `length` ms, with text numbered from 1. For example, starts {0,
// 4000} give cues [0, 2000] and [4000, 6000].
std::vector<Utterance> cues_at(const std::vector<long long>& starts, long long length = 2000) {
  std::vector<Utterance> cues;
  for (std::size_t i = 0; i < starts.size(); ++i)
    cues.push_back({starts[i], starts[i] + length, fmt::format("第{}句", i + 1)});
  return cues;
}

// One cue every `step_ms` from 0 up to (excluding) `until_ms`.
std::vector<Utterance> cues_every(long long step_ms, long long until_ms) {
  // For example, cues_every(5000, 60000) gives 12 cues at 0, 5000, … 55000, each 4500 ms long, so
  // neighbouring cues never touch.
  std::vector<long long> starts;
  for (long long t = 0; t < until_ms; t += step_ms)
    starts.push_back(t);
  return cues_at(starts, step_ms - 500);
}

// Prompts are named after their utterance index, so a test can see which planned scene survived a
// merge.
std::vector<PlannedScene> plan_at(const std::vector<long long>& indices) {
  std::vector<PlannedScene> plan;
  for (auto i : indices)
    plan.push_back({i, fmt::format("p{}", i)});
  return plan;
}

// Numbered candidates keep every prompt distinct, which lets a test tell which candidate landed in
// which scene.
std::vector<std::string> candidates(int n) {
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i)
    out.push_back(fmt::format("第{}幕：海边的灯塔，冷色调", i));
  return out;
}

// --- scene counts and the reservation -----------------------------------------------------------

TEST(SceneTimelineRules, SuggestedRangeFollowsLengthAndCandidates) {
  // Each row pins both the suggested range and the range sent in the full request. The request
  // range is clamped to the candidate count at both ends: {11, 18} with 16 candidates becomes {11,
  // 16}, and {3, 3} with 1 candidate becomes {1, 1}.
  struct Case {
    long long audio_ms;
    std::size_t n;
    SceneCountRange suggested;
    SceneCountRange requested; // what the full request asks for
  };
  for (const Case& c : {
           Case{660000, 16, {11, 18}, {11, 16}},
           Case{12000, 4, {4, 6}, {4, 4}},
           // 8.5 rounds to 8, not 9: half to even
           Case{425000, 20, {6, 22}, {6, 20}},
           // few candidates for long speech: the 1.25 × N bound holds the top down
           Case{600000, 2, {4, 4}, {2, 2}},
           Case{3000000, 30, {24, 24}, {24, 24}},
           Case{10000, 1, {3, 3}, {1, 1}},
       }) {
    const auto range = suggested_scene_range(c.audio_ms, c.n);
    EXPECT_EQ(range, c.suggested) << c.audio_ms << "/" << c.n;
    EXPECT_EQ(capped_to_candidates(range, c.n), c.requested) << c.audio_ms << "/" << c.n;
  }
}

// round_half_even sends ties to the even neighbour, including negative ones (-1.5 to -2).
// requested_cover_ms turns seconds into rounded milliseconds (12.3456 s to 12346) and turns
// negatives into 0.
TEST(SceneTimelineRules, RoundingAndReservation) {
  for (const auto& [value, expected] : std::vector<std::pair<double, long long>>{
           {0.5, 0}, {1.5, 2}, {2.5, 2}, {-0.5, 0}, {-1.5, -2}, {2.4999, 2}, {2.51, 3}})
    EXPECT_EQ(round_half_even(value), expected) << value;
  EXPECT_EQ(requested_cover_ms(10.0), 10000);
  EXPECT_EQ(requested_cover_ms(12.3456), 12346);
  EXPECT_EQ(requested_cover_ms(-3.0), 0);

  // fit_reservation keeps the cover only while n scenes of 5 s still fit after it. With 3 scenes
  // and 24000 ms, the cover shrinks to 24000 − 15000 = 9000. With 4 scenes and 12000 ms there is
  // not even 20000 ms, so the cover becomes 0.
  struct Case {
    long long cover_ms, audio_ms;
    std::size_t n;
    long long expected;
  };
  for (const Case& c : {
           Case{10000, 660000, 16, 10000},
           Case{10000, 25001, 3, 10000}, // one millisecond more than the budget: untouched
           Case{10000, 24000, 3, 9000},  // leaves exactly 3 × 5 s
           Case{10000, 12000, 4, 0},     // not even the budget: no reservation at all
           Case{0, 12000, 4, 0},
       })
    EXPECT_EQ(fit_reservation(c.cover_ms, c.audio_ms, c.n), c.expected)
        << c.cover_ms << " " << c.audio_ms << " " << c.n;

  // The window holds one scene per 5 s, clamped between 4 and 24. For example, 110000 ms gives 22
  // and 200000 ms gives 24.
  for (const auto& [window, expected] : std::vector<std::pair<long long, int>>{
           {-5, 4}, {0, 4}, {12000, 4}, {25000, 5}, {110000, 22}, {200000, 24}})
    EXPECT_EQ(window_capacity(window), expected) << window;
}

// --- plans ---------------------------------------------------------------------------------------

TEST(SceneTimelineRules, RuleBasedPlanSpreadsCandidatesAndNeverRepeatsAStartWhileItCan) {
  // Starts follow floor(i × u / n). A start that would repeat the previous one moves one utterance
  // on, but never past the last utterance. With 10 utterances and 4 candidates that gives 0, 2, 5,
  // 7. With 3 utterances, the raw starts 0, 0, 1, 2 become 0, 1, 2, 2.
  const auto starts = [](std::size_t u, int n) {
    std::vector<long long> out;
    for (const auto& p : rule_based_plan(u, candidates(n)))
      out.push_back(p.start_utterance_index);
    return out;
  };
  EXPECT_THAT(starts(10, 4), ElementsAre(0, 2, 5, 7));
  EXPECT_THAT(starts(3, 4), ElementsAre(0, 1, 2, 2)); // more candidates than utterances
  EXPECT_THAT(starts(1, 2), ElementsAre(0, 0));
  // The prompts are trimmed on the way in, and with 5 utterances the second start is floor(2.5) =
  // 2.
  const auto plan = rule_based_plan(5, {"  甲 ", "乙"});
  EXPECT_EQ(plan, (std::vector<PlannedScene>{{0, "甲"}, {2, "乙"}}));
}

TEST(SceneTimelineRules, MergingKeepsTheFirstSceneOfEachChunk) {
  // Builds a plan of p scenes on utterances 0..p-1 and returns the starts that merge_plan keeps
  // when limited to m.
  const auto kept = [](std::size_t p, std::size_t m) {
    std::vector<long long> out;
    std::vector<long long> indices;
    for (std::size_t i = 0; i < p; ++i)
      indices.push_back(static_cast<long long>(i));
    for (const auto& s : merge_plan(plan_at(indices), m))
      out.push_back(s.start_utterance_index);
    return out;
  };
  // Each kept scene opens a chunk starting at floor(i × p / m). For 10 into 4 that is 0, 2, 5, 7,
  // and for 5 into 4 it is 0, 1, 2, 3.
  EXPECT_THAT(kept(10, 4), ElementsAre(0, 2, 5, 7));
  EXPECT_THAT(kept(5, 4), ElementsAre(0, 1, 2, 3));
  EXPECT_EQ(kept(30, 24).size(), 24u);
  EXPECT_THAT(kept(3, 4), ElementsAre(0, 1, 2)); // nothing to merge
}

// The model's answer, as it would arrive, against 5 candidates and 10 utterances.
struct CoerceCase {
  const char* name;
  const char* items;
  std::vector<PlannedScene> plan; // empty: rejected with `reason`
  // A reason is set only on rejected cases, and it must equal the exception text exactly.
  const char* reason = "";
};

// Each instantiation below becomes one named test, through the name generator at the end of the
// list.
class FullCoercion : public ::testing::TestWithParam<CoerceCase> {};

// The blanks and the newline in these candidates show that the returned prompts are trimmed
// copies: " B " comes back as "B".
const std::vector<std::string> kFive = {"A", " B ", "C", "D\n", "E"};

TEST_P(FullCoercion, KeepsOnlyPlansThatFollowTheCandidates) {
  const auto& c = GetParam();
  // Every item string in the table must parse; the dereference assumes it does.
  const auto items = *json_file::parse(c.items);
  if (c.plan.empty()) {
    try {
      coerce_full_plan(items, kFive, 10);
      ADD_FAILURE() << "accepted";
    } catch (const PlanRejected& e) {
      EXPECT_EQ(std::string(e.what()), c.reason);
    }
  } else {
    EXPECT_EQ(coerce_full_plan(items, kFive, 10), c.plan);
  }
}

// The table pins how coerce_full_plan reads loose answers. Candidate numbers are 1-based and must
// rise strictly. A repeated start moves to one past the previous one (2, 2, 1 becomes 2, 3, 4),
// and a move past the last utterance is rejected. Alternative key names are accepted, and a key
// that is zero, text or otherwise unusable gives way to the next one. A zero under
// start_utterance_index still counts, however. A prompt given in place of a number must match a
// trimmed candidate. Each error quotes the offending item as compact JSON.
INSTANTIATE_TEST_SUITE_P(
    Cases, FullCoercion,
    ::testing::Values(
        CoerceCase{"dropped_candidates",
                   R"([{"candidate_index":1,"start_utterance_index":0},
                       {"candidate_index":4,"start_utterance_index":6}])",
                   {{0, "A"}, {6, "D"}}},
        CoerceCase{"repeated_start_moves_on",
                   R"([{"candidate_index":1,"start_utterance_index":2},
                       {"candidate_index":2,"start_utterance_index":2},
                       {"candidate_index":3,"start_utterance_index":1}])",
                   {{2, "A"}, {3, "B"}, {4, "C"}}},
        CoerceCase{
            "repeated_candidate",
            R"([{"candidate_index":1,"start_utterance_index":0},
                       {"candidate_index":1,"start_utterance_index":3}])",
            {},
            R"(LLM 返回的 candidate_index 重复或倒序: {"candidate_index":1,"start_utterance_index":3})"},
        CoerceCase{
            "candidates_backwards",
            R"([{"candidate_index":3,"start_utterance_index":0},
                       {"candidate_index":2,"start_utterance_index":3}])",
            {},
            R"(LLM 返回的 candidate_index 重复或倒序: {"candidate_index":2,"start_utterance_index":3})"},
        CoerceCase{"other_key_names",
                   R"([{"scene_index":2,"utterance_index":1},{"ref":4,"start":5}])",
                   {{1, "B"}, {5, "D"}}},
        CoerceCase{"zero_start_key_wins_when_integer",
                   R"([{"candidate_index":1,"start_utterance_index":0,"utterance_index":5}])",
                   {{0, "A"}}},
        CoerceCase{"text_start_falls_through_to_the_next_key",
                   R"([{"candidate_index":1,"start_utterance_index":"3","start_index":4}])",
                   {{4, "A"}}},
        CoerceCase{"zero_keys_are_passed_over",
                   R"([{"candidate_index":0,"scene_index":2,"start_index":0,"start":6}])",
                   {{6, "B"}}},
        CoerceCase{"prompt_instead_of_number",
                   R"([{"prompt":"  C ","start_utterance_index":1}])",
                   {{1, "C"}}},
        CoerceCase{"rewritten_prompt",
                   R"([{"prompt":"新的画面","start_utterance_index":1}])",
                   {},
                   "LLM 擅自改写了候选 prompt"},
        CoerceCase{
            "number_past_the_candidates",
            R"([{"candidate_index":6,"start_utterance_index":1}])",
            {},
            R"(LLM 返回的 candidate_index 非法: {"candidate_index":6,"start_utterance_index":1})"},
        CoerceCase{"no_number_at_all",
                   R"([{"start_utterance_index":1}])",
                   {},
                   R"(LLM 返回的 candidate_index 非法: {"start_utterance_index":1})"},
        CoerceCase{
            "boolean_is_no_number",
            R"([{"candidate_index":true,"start_utterance_index":1}])",
            {},
            R"(LLM 返回的 candidate_index 非法: {"candidate_index":true,"start_utterance_index":1})"},
        CoerceCase{"item_not_an_object", R"([1])", {}, "LLM 返回项不是对象: 1"},
        CoerceCase{
            "start_past_the_subtitles",
            R"([{"candidate_index":1,"start_utterance_index":10}])",
            {},
            R"(LLM 返回的 start_utterance_index 非法: {"candidate_index":1,"start_utterance_index":10})"},
        CoerceCase{"negative_start",
                   R"([{"candidate_index":1,"start":-1}])",
                   {},
                   R"(LLM 返回的 start_utterance_index 非法: {"candidate_index":1,"start":-1})"},
        CoerceCase{
            "fractional_start",
            R"([{"candidate_index":1,"start_utterance_index":2.5}])",
            {},
            R"(LLM 返回的 start_utterance_index 非法: {"candidate_index":1,"start_utterance_index":2.5})"},
        CoerceCase{
            "moved_start_runs_out",
            R"([{"candidate_index":1,"start_utterance_index":9},
                       {"candidate_index":2,"start_utterance_index":9}])",
            {},
            R"(LLM 返回的下标超过 SRT 长度: {"candidate_index":2,"start_utterance_index":9})"}),
    [](const auto& info) { return std::string(info.param.name); });

// In timing-only mode the model's "index" is ignored: the n-th item takes the n-th prompt.
// Repeated starts move on here too, so 0, 4, 4 become 0, 4, 5.
TEST(SceneTimelineRules, TimingOnlyCoercionTakesPromptsByPosition) {
  const std::vector<std::string> three = {"A", " B", "C "};
  // The model's own numbering is not trusted: position decides.
  EXPECT_EQ(coerce_timing_plan(*json_file::parse(R"([{"index":3,"start_utterance_index":0},
                                                      {"index":1,"start_utterance_index":4},
                                                      {"index":2,"start_utterance_index":4}])"),
                               three, 10),
            (std::vector<PlannedScene>{{0, "A"}, {4, "B"}, {5, "C"}}));

  // Returns "accepted" when nothing is thrown, so a rule that stopped rejecting fails with a
  // readable value.
  const auto rejected = [&](const char* items) -> std::string {
    try {
      coerce_timing_plan(*json_file::parse(items), three, 10);
      return "accepted";
    } catch (const PlanRejected& e) {
      return e.what();
    }
  };
  EXPECT_EQ(rejected(R"([{"start_utterance_index":0},{"start_utterance_index":4}])"),
            "timing_only 要求 3 段，LLM 返回 2 段");
  EXPECT_EQ(rejected(R"([{"start_utterance_index":0},"x",{"start_utterance_index":4}])"),
            "LLM 返回项不是对象: \"x\"");
  // With 10 utterances, starts 0, 8, 8 become 0, 8, 9, and 9 is still valid. Starts 0, 9, 9 would
  // need 10 and are rejected below.
  EXPECT_EQ(
      coerce_timing_plan(*json_file::parse(R"([{"start":0},{"start":8},{"start":8}])"), three, 10)
          .back(),
      (PlannedScene{9, "C"}))
      << "9 is still an utterance";
  EXPECT_EQ(rejected(R"([{"start_utterance_index":0},{"start_utterance_index":9},
                         {"start_utterance_index":9}])"),
            "LLM 返回的下标超过 SRT 长度: {\"start_utterance_index\":9}");
}

// --- spans ---------------------------------------------------------------------------------------

struct SpanCase {
  // The case name doubles as the generated test name.
  const char* name;
  std::vector<long long> utterance_starts;
  // Holds utterance indices, not times; normalise_spans looks each one up in utterance_starts.
  std::vector<long long> plan;
  long long cover_ms, audio_ms;
  std::vector<Span> spans;
};

// Parameterised over SpanCase, so each row of the span table runs as its own test.
class Normalisation : public ::testing::TestWithParam<SpanCase> {};

TEST_P(Normalisation, GivesContiguousSpansOfAtLeastFiveSeconds) {
  const auto& c = GetParam();
  // The spans come out contiguous: each scene ends where the next one begins, except when the
  // minimum 5 s cannot fit.
  EXPECT_EQ(normalise_spans(plan_at(c.plan), cues_at(c.utterance_starts), c.cover_ms, c.audio_ms),
            c.spans);
}

// First row traced: the first scene starts at the 10000 cover whatever its utterance. Utterance 2
// (11000) is pushed to 15000 and utterance 3 (12500) to 20000, each keeping 5 s after the previous
// start. Utterance 6 (117000) is pulled back to 115000 so the last scene keeps 5 s before the
// 120000 end. In the second row the out-of-range and repeated indices still come out at 20000 and
// 40000, the starts of utterances 1 and 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, Normalisation,
    ::testing::Values(
        SpanCase{"starts_pushed_apart_and_last_pulled_back",
                 {0, 3000, 11000, 12500, 30000, 60000, 117000},
                 {0, 2, 3, 6},
                 10000,
                 120000,
                 {{10000, 15000}, {15000, 20000}, {20000, 115000}, {115000, 120000}}},
        SpanCase{"indices_out_of_range_or_repeated",
                 {0, 20000, 40000, 60000},
                 {5, 99, 1},
                 0,
                 100000,
                 {{0, 20000}, {20000, 40000}, {40000, 100000}}},
        SpanCase{"first_scene_starts_at_the_cover_whatever_its_utterance",
                 {0, 30000, 50000},
                 {2, 2},
                 10000,
                 80000,
                 {{10000, 50000}, {50000, 80000}}},
        SpanCase{"single_scene_covers_the_window", {0, 4000}, {1}, 10000, 60000, {{10000, 60000}}},
        // 4 scenes in 12 s cannot all last 5 s: the last keeps its 5 s and overlaps
        SpanCase{"too_short_for_the_minimum",
                 {0, 4000, 8000},
                 {0, 1, 2, 2},
                 0,
                 12000,
                 {{0, 5000}, {5000, 10000}, {10000, 15000}, {7000, 12000}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Spans are cut in steps of at most 90 s, each at the last utterance start within the step. In the
// first case, 70000 + 90000 = 160000 cuts at the cue at 154000, then 244000 cuts at 238000, and
// the remaining 62 s stay whole.
TEST(SceneTimelineRules, LongScenesAreCutAtTheLastUtteranceOfEachStep) {
  // Splits one span with prompt "p" and checks that every piece keeps that prompt.
  const auto split = [](Span span, const std::vector<Utterance>& cues) {
    std::vector<Span> out;
    for (const auto& s : split_long_scenes({{span, "p"}}, cues)) {
      EXPECT_EQ(s.prompt, "p");
      out.push_back(s.span);
    }
    return out;
  };
  EXPECT_EQ(split({70000, 300000}, cues_every(7000, 300000)),
            (std::vector<Span>{{70000, 154000}, {154000, 238000}, {238000, 300000}}));
  // no utterance to cut at: plain 90-second steps, the tail may be short
  EXPECT_EQ(split({0, 182000}, cues_at({0})),
            (std::vector<Span>{{0, 90000}, {90000, 180000}, {180000, 182000}}));
  // an utterance within 5 s of the cursor is no cut point
  EXPECT_EQ(split({0, 100000}, cues_at({0, 4000, 95000})),
            (std::vector<Span>{{0, 90000}, {90000, 100000}}));
  // A span of exactly 90 s is not split.
  EXPECT_EQ(split({0, 90000}, cues_every(7000, 90000)), (std::vector<Span>{{0, 90000}}));

  // A 50 s scene passes through untouched. The 150 s scene splits at 140000, which is exactly a
  // cue start because the cues fall every 10 s.
  const auto pieces =
      split_long_scenes({{{0, 50000}, "甲"}, {{50000, 200000}, "乙"}}, cues_every(10000, 200000));
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[1], (TimedScene{{50000, 140000}, "乙"}));
  EXPECT_EQ(pieces[2], (TimedScene{{140000, 200000}, "乙"}));
}

// --- what the model is told ----------------------------------------------------------------------

TEST(SceneTimelineRules, MessagesCarryTheSpeechAndTheNumberedCandidates) {
  // The surrounding blanks in the candidates, cue texts and spoken lines show that the message
  // builders trim each of them.
  const std::vector<std::string> cands = {" 灯塔远景 ", "守塔人特写"};
  const std::vector<Utterance> cues = {{0, 2500, " 今天聊灯塔 "}, {2500, 6000, "它亮了一百年"}};
  const std::vector<std::string> lines = {" 【男】今天聊灯塔 ", "【女】它亮了一百年"};
  // The fields are audio length, cover reservation, candidates, cues and spoken lines. The window
  // in the text runs from the cover to the audio end.
  const PlanningInput input{60000, 10000, cands, cues, lines};

  // The range is printed into both messages exactly as passed; capping it to the candidates is the
  // caller's job.
  const auto full = full_plan_messages(input, {4, 6});
  EXPECT_EQ(full.user, "音频总时长 60000 ms；可用切图窗口 [10000, 60000] ms。\n"
                       "候选场景图共 2 张（只能从中按原顺序选取，K 不必等于此数）。\n"
                       "建议切片数量区间：[4, 6]。\n"
                       "口播原稿（仅供你理解叙事节奏，不直接出现在最终输出里）：\n"
                       "【男】今天聊灯塔\n"
                       "【女】它亮了一百年\n\n"
                       "候选场景图列表（编号 1 起；最终文案由程序逐字回填）：\n"
                       "#1: 灯塔远景\n"
                       "#2: 守塔人特写\n\n"
                       "SRT 字幕 utterance 列表（下标从 0 起，按时间正序）：\n"
                       "[0] 0~2500ms · 今天聊灯塔\n"
                       "[1] 2500~6000ms · 它亮了一百年");
  EXPECT_THAT(full.system, HasSubstr("[4, 6]"));
  EXPECT_THAT(
      full.system,
      HasSubstr(R"({"scenes":[{"candidate_index":<int>,"start_utterance_index":<int>},...]})"));

  // Without spoken lines, the timing message leaves out the speech section entirely and fixes the
  // scene count at the number of candidates.
  const std::vector<std::string> no_lines;
  const auto timing = timing_plan_messages({60000, 10000, cands, cues, no_lines});
  EXPECT_EQ(timing.user, "音频总时长 60000 ms；可用切图窗口 [10000, 60000] ms。\n"
                         "场景图固定 2 张，输出必须恰好 2 段，按编号 1..2 与下方列表一一对应。\n\n"
                         "场景图列表（编号 1 起，文案已锁定，仅供你判断每张图覆盖哪段口播）：\n"
                         "#1: 灯塔远景\n"
                         "#2: 守塔人特写\n\n"
                         "SRT 字幕 utterance 列表（下标从 0 起，按时间正序）：\n"
                         "[0] 0~2500ms · 今天聊灯塔\n"
                         "[1] 2500~6000ms · 它亮了一百年");
  EXPECT_THAT(timing.system, HasSubstr("恰好输出 2 段"));
  EXPECT_THAT(
      timing.system,
      HasSubstr(R"({"scenes":[{"index":<1起的场景编号>,"start_utterance_index":<int>},...]})"));
}

// A cached timing-only file matches only if every candidate appears exactly once and each prompt
// matches, after trimming, the candidate its "index" names. Item order does not matter. A missing
// candidate, a wrong prompt, a non-object item, a non-string prompt or swapped prompts each fail
// the check.
TEST(SceneTimelineRules, OneToOnePromptTestForTimingOnlyCaches) {
  const std::vector<std::string> cands = {"A", "B"};
  const auto matches = [&](const char* scenes) {
    return scenes_match_candidates_one_to_one(*json_file::parse(scenes), cands);
  };
  EXPECT_TRUE(matches(R"([{"index":2,"prompt":" B"},{"index":1,"prompt":"A "}])"));
  EXPECT_FALSE(matches(R"([{"index":1,"prompt":"A"}])"));
  EXPECT_FALSE(matches(R"([{"index":1,"prompt":"A"},{"index":2,"prompt":"C"}])"));
  EXPECT_FALSE(matches(R"([{"index":1,"prompt":"A"},"B"])"));
  EXPECT_FALSE(matches(R"([{"index":1,"prompt":"A"},{"index":2,"prompt":2}])"));
  EXPECT_FALSE(matches(R"([{"index":2,"prompt":"A"},{"index":1,"prompt":"B"}])"));
}

// --- whole builds --------------------------------------------------------------------------------

class SceneTimelineBuild : public VisualsTest {
protected:
  // Makes three silent mono MP3 files once for the whole suite with ffmpeg, which must be on the
  // PATH and have libmp3lame. The lengths are measured after encoding, and the tests compare
  // against those measured values, not the nominal seconds.
  static void SetUpTestSuite() {
    VisualsTest::SetUpTestSuite();
    audio_dir_ = std::make_unique<TempDir>();
    for (const auto& [name, seconds] :
         {std::pair{"short", 12}, std::pair{"minute", 60}, std::pair{"long", 660}}) {
      const fs::path path = audio_dir_->path() / (std::string(name) + ".mp3");
      const auto made = run_capture({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                     "anullsrc=r=16000:cl=mono", "-t", std::to_string(seconds),
                                     "-c:a", "libmp3lame", "-b:a", "16k", path.string()});
      ASSERT_EQ(made.exit_code, 0) << made.err;
      const auto ms = production::media::audio_duration_ms(path);
      ASSERT_TRUE(ms);
      audio_ms_[name] = *ms;
    }
  }
  // The audio folder is released before the base teardown, so no file outlives the suite.
  static void TearDownTestSuite() {
    audio_dir_.reset();
    VisualsTest::TearDownTestSuite();
  }

  // Clearing the chat script here keeps replies left over from an earlier test from answering this
  // one.
  void SetUp() override {
    env_.set("DEEPSEEK_API_KEY", std::nullopt); // loading settings writes it into the process
    VisualsTest::SetUp();
    chat_script(Json::array());
  }

  // An empty key value, rather than a missing line, is what makes the build use the rule-based
  // plan.
  void use_key(bool with_key) {
    write_settings(with_key ? "DEEPSEEK_API_KEY=sk-timeline\n" : "DEEPSEEK_API_KEY=\n");
  }

  // Replies the simulated chat service gives, in order; an empty list clears them.
  static void chat_script(const Json& replies) {
    // Posting a list queues replies in order, and DELETE empties the queue. The simulator must
    // accept either request.
    http::Request request;
    request.method = replies.empty() ? "DELETE" : "POST";
    request.url = sim_->base_url() + "/_sim/chat/script";
    if (!replies.empty()) request.body = Json{{"replies", replies}}.dump();
    ASSERT_EQ(http::perform(request).status, 200);
  }
  // The plan goes in as a JSON string inside "content", the way a chat reply carries text.
  static Json plan_reply(const Json& scenes) {
    return Json{{"content", Json{{"scenes", scenes}}.dump()}};
  }
  std::vector<Json> chat_requests() const { return sim_->requests_of("chat"); }

  fs::path audio(const std::string& name) const { return audio_dir_->path() / (name + ".mp3"); }
  fs::path srt() const { return home_ / "audio/subtitles.srt"; }
  fs::path output() const { return home_ / "audio/scene_timeline.json"; }
  void write_srt(const std::vector<Utterance>& cues) const {
    write_file(srt(), storage::format_srt(cues));
  }

  struct Built {
    Captured log;
    Json timeline;
  };
  // Every build must return the output path. The timeline stays null when no file was written.
  Built build(const std::string& audio_name, const std::vector<std::string>& prompts,
              TimelineMode mode = TimelineMode::full, std::optional<double> cover = std::nullopt,
              bool force = false, const std::vector<std::string>& lines = {}) {
    Built b;
    // The defaults match the production defaults: full mode, no cover override, no force, no
    // spoken lines.
    b.log = capture_output([&] {
      EXPECT_EQ(build_scene_timeline(audio(audio_name), srt(), prompts, output(), cover, lines,
                                     mode, force),
                output());
    });
    if (auto t = json_file::read(output())) b.timeline = *t;
    return b;
  }

  // What the timeline said; the settings reload has its own lines.
  static std::vector<std::string> timeline_lines(const Captured& log) {
    std::vector<std::string> out;
    for (const auto& line : log.out_lines())
      if (line.rfind("  [scene_timeline]", 0) == 0) out.push_back(line);
    return out;
  }

  static std::vector<Span> spans_of(const Json& timeline) {
    std::vector<Span> out;
    for (const auto& s : timeline["scenes"])
      out.push_back({s["start_ms"].get<long long>(), s["end_ms"].get<long long>()});
    return out;
  }
  static std::vector<std::string> prompts_of(const Json& timeline) {
    std::vector<std::string> out;
    for (const auto& s : timeline["scenes"])
      out.push_back(s["prompt"].get<std::string>());
    return out;
  }

  // Static so the ffmpeg work is done once per suite and not once per test.
  static inline std::unique_ptr<TempDir> audio_dir_;
  static inline std::map<std::string, long long> audio_ms_;
  // Restores the environment variable after each test, so the cleared key never leaks to other
  // suites.
  tellvane::testing::ScopedEnv env_;
};

// Twelve utterances fall every 5 s. The model picks candidates 1, 3 and 4 at utterances 0, 4 and 8
// (0, 20 s, 40 s). The first scene still starts at the 10 s cover, and the last ends at the
// measured audio length. Three scenes fall below the suggested [4, 6], which is logged but
// accepted.
TEST_F(SceneTimelineBuild, AValidFullPlanIsUsedAndWrittenAsTheFileFormat) {
  use_key(true);
  write_srt(cues_every(5000, 60000)); // 12 utterances
  const auto cands = candidates(4);
  chat_script(Json::array({plan_reply(Json::array({
      {{"candidate_index", 1}, {"start_utterance_index", 0}},
      {{"candidate_index", 3}, {"start_utterance_index", 4}},
      {{"candidate_index", 4}, {"start_utterance_index", 8}},
  }))}));
  const std::vector<std::string> lines = {"【男】今天聊灯塔", "【女】它亮了一百年吗？"};
  const auto b = build("minute", cands, TimelineMode::full, std::nullopt, false, lines);
  const long long a = audio_ms_["minute"];

  const Json expected = {
      {"audio_duration_ms", a},
      {"cover_duration_ms", 10000},
      {"scenes", Json::array({
                     {{"index", 1}, {"start_ms", 10000}, {"end_ms", 20000}, {"prompt", cands[0]}},
                     {{"index", 2}, {"start_ms", 20000}, {"end_ms", 40000}, {"prompt", cands[2]}},
                     {{"index", 3}, {"start_ms", 40000}, {"end_ms", a}, {"prompt", cands[3]}},
                 })}};
  // The whole file is compared byte for byte, so any change to indentation, key order or escaping
  // fails here.
  EXPECT_EQ(files::read_text(output()), json_file::dump(expected) + "\n")
      << "two-space indentation, Chinese as is, keys in file order, a final line feed";

  const auto out = b.log.out;
  EXPECT_THAT(
      out,
      HasSubstr(fmt::format(
          "  [scene_timeline] 候选 N=4 张, audio={0}ms, 窗口=[10000, {0}]ms, utterances=12\n", a)));
  EXPECT_THAT(
      out, HasSubstr("  [scene_timeline] LLM 返回 3 段，超出建议区间 [4, 6]，但仍按其结果落地\n"));
  EXPECT_THAT(out, HasSubstr("  [scene_timeline] LLM 重排：候选 4 段 → 最终 3 段\n"));
  EXPECT_THAT(out, HasSubstr(fmt::format(
                       "  [scene_timeline] 写出 {}，共 3 段，每张时长 (s): 10.0, 20.0, {:.1f}\n",
                       output().string(), (a - 40000) / 1000.0)));

  // One request with the plan's messages; the spoken lines went along.
  const auto requests = chat_requests();
  ASSERT_EQ(requests.size(), 1u);
  const Json body = requests[0]["body"];
  EXPECT_EQ(body["max_tokens"], 64000);
  EXPECT_EQ(body["response_format"], (Json{{"type", "json_object"}}));
  EXPECT_TRUE(body.contains("thinking"));
  const auto cues = storage::load_subtitle_cues(srt());
  // The expected messages are rebuilt from the same inputs. The requested range is [4, 4] because
  // 4 candidates cap the suggested [4, 6].
  const auto messages =
      full_plan_messages({a, 10000, cands, cues, lines}, capped_to_candidates({4, 6}, 4));
  ASSERT_EQ(body["messages"].size(), 2u);
  EXPECT_EQ(body["messages"][0], (Json{{"role", "system"}, {"content", messages.system}}));
  EXPECT_EQ(body["messages"][1], (Json{{"role", "user"}, {"content", messages.user}}));
  EXPECT_THAT(messages.user, HasSubstr("建议切片数量区间：[4, 4]。"));
}

// The plan takes the odd candidates 1, 3, … 15 at utterances 0, 12, … 84, that is every 84 s. No
// span reaches 90 s (the last is 588000 to about 660000), so none are split and exactly 8 scenes
// remain. The request range is capped at 16, while the log quotes the uncapped [11, 18].
TEST_F(SceneTimelineBuild, SixteenCandidatesOverElevenMinutesKeepTheModelsEightScenes) {
  use_key(true);
  write_srt(cues_every(7000, 660000));
  const auto cands = candidates(16);
  Json scenes = Json::array();
  for (int i = 0; i < 8; ++i)
    scenes.push_back({{"candidate_index", 2 * i + 1}, {"start_utterance_index", 12 * i}});
  chat_script(Json::array({plan_reply(scenes)}));
  const auto b = build("long", cands);

  EXPECT_THAT(
      b.log.out,
      HasSubstr("  [scene_timeline] LLM 返回 8 段，超出建议区间 [11, 18]，但仍按其结果落地\n"));
  EXPECT_THAT(b.log.out, HasSubstr("  [scene_timeline] LLM 重排：候选 16 段 → 最终 8 段\n"));
  EXPECT_THAT(chat_requests().at(0)["body"]["messages"][1]["content"].get<std::string>(),
              HasSubstr("建议切片数量区间：[11, 16]。"));
  std::vector<std::string> expected;
  for (int i = 0; i < 8; ++i)
    expected.push_back(cands[static_cast<std::size_t>(2 * i)]);
  EXPECT_EQ(prompts_of(b.timeline), expected);
  const auto spans = spans_of(b.timeline);
  ASSERT_EQ(spans.size(), 8u);
  EXPECT_EQ(spans.front().start_ms, 10000);
  EXPECT_EQ(spans[1].start_ms, 84000);
  EXPECT_EQ(spans.back(), (Span{588000, audio_ms_["long"]}));
}

// Starts at utterances 0, 20, 40 and 80 fall at 0, 140, 280 and 560 s, with the first moved to the
// cover. The 280 s third scene is longer than the 90 s step but stays whole, because timing-only
// never splits.
TEST_F(SceneTimelineBuild, TimingOnlyKeepsEveryCandidateAndNeverSplits) {
  use_key(true);
  write_srt(cues_every(7000, 660000));
  const auto cands = candidates(4);
  chat_script(Json::array({plan_reply(Json::array({
      {{"index", 1}, {"start_utterance_index", 0}},
      {{"index", 2}, {"start_utterance_index", 20}},
      {{"index", 3}, {"start_utterance_index", 40}},
      {{"index", 4}, {"start_utterance_index", 80}},
  }))}));
  const auto b = build("long", cands, TimelineMode::timing_only);
  EXPECT_EQ(prompts_of(b.timeline), cands);
  EXPECT_EQ(spans_of(b.timeline),
            (std::vector<Span>{
                {10000, 140000}, {140000, 280000}, {280000, 560000}, {560000, audio_ms_["long"]}}));
  EXPECT_THAT(b.log.out, Not(HasSubstr("LLM 重排")));
  EXPECT_THAT(chat_requests().at(0)["body"]["messages"][0]["content"].get<std::string>(),
              HasSubstr("恰好输出 4 段"));
}

// Every way the model can let the build down ends in the rule-based plan and a written file.
TEST_F(SceneTimelineBuild, AnyModelFailureFallsBackToTheRuleBasedPlan) {
  use_key(true);
  write_srt(cues_every(5000, 60000));
  const auto cands = candidates(4);
  const std::string fallback = "  [scene_timeline] LLM 返回为空，回退到规则法\n";
  struct Case {
    const char* name;
    Json reply;
    TimelineMode mode;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"balance",
       {{"status", 402}, {"error", "Insufficient Balance"}},
       TimelineMode::full,
       {"  [scene_timeline] DeepSeek 账户余额不足（HTTP 402），请前往 "
        "https://platform.deepseek.com/top_up 充值；本次改用兜底分镜方案。\n",
        fallback}},
      {"server_error",
       {{"status", 500}, {"error", "upstream exploded"}},
       TimelineMode::full,
       {"  [scene_timeline] DeepSeek 调用失败: DeepSeek 返回 HTTP 500：upstream exploded\n",
        fallback}},
      {"prose",
       {{"content", "抱歉，我无法按要求输出。"}},
       TimelineMode::full,
       {"  [scene_timeline] LLM 响应不是 JSON 对象: 抱歉，我无法按要求输出。\n", fallback}},
      {"long_prose_cut_at_120",
       {{"content", std::string(130, 'x')}},
       TimelineMode::full,
       {"  [scene_timeline] LLM 响应不是 JSON 对象: " + std::string(120, 'x') + "\n", fallback}},
      {"array",
       {{"content", "[{\"candidate_index\": 1}]"}},
       TimelineMode::full,
       {"  [scene_timeline] LLM 响应不是 JSON 对象: [{\"candidate_index\": 1}]\n", fallback}},
      {"no_list",
       {{"content", "{\"plan\": []}"}},
       TimelineMode::full,
       {"  [scene_timeline] LLM 响应缺少 scenes 数组\n", fallback}},
      {"empty_reply", {{"content", ""}}, TimelineMode::full, {fallback}},
      {"repeated_candidate",
       plan_reply(Json::array({{{"candidate_index", 2}, {"start_utterance_index", 0}},
                               {{"candidate_index", 2}, {"start_utterance_index", 3}}})),
       TimelineMode::full,
       {"  [scene_timeline] LLM 输出不合规，回退到规则法：LLM 返回的 candidate_index 重复或倒序: "
        "{\"candidate_index\":2,\"start_utterance_index\":3}\n"}},
      {"timing_count",
       plan_reply(Json::array({{{"index", 1}, {"start_utterance_index", 0}}})),
       TimelineMode::timing_only,
       {"  [scene_timeline] LLM 输出不合规，回退到规则法：timing_only 要求 4 段，LLM 返回 1 段\n"}},
  };
  const long long a = audio_ms_["minute"];
  // Each case clears the queue, scripts its single reply and removes the output file, so no
  // earlier file is reused.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    chat_script(Json::array());
    chat_script(Json::array({c.reply}));
    fs::remove(output());
    const auto b = build("minute", cands, c.mode);
    for (const auto& line : c.lines)
      EXPECT_THAT(b.log.out, HasSubstr(line));
    // A single line that is not the "empty" line is a validation rejection. It must stand alone,
    // without the generic fallback line as well.
    if (c.lines.size() == 1 && c.lines[0] != fallback) {
      EXPECT_THAT(b.log.out, Not(HasSubstr(fallback)));
    }
    // 12 utterances, 4 candidates: utterances 0, 3, 6, 9 at 0, 15, 30, 45 s
    EXPECT_EQ(prompts_of(b.timeline), cands);
    EXPECT_EQ(spans_of(b.timeline),
              (std::vector<Span>{{10000, 15000}, {15000, 30000}, {30000, 45000}, {45000, a}}));
  }
  // One request each, and one more for the blank answer, which is asked for again.
  EXPECT_EQ(chat_requests().size(), cases.size() + 1);
}

// Without a key, the rule-based plan is used and no chat request is made at all.
TEST_F(SceneTimelineBuild, WithoutAKeyTheRulesPlanAndNobodyIsAsked) {
  use_key(false);
  write_srt(cues_every(5000, 60000));
  const auto b = build("minute", candidates(3));
  EXPECT_THAT(b.log.out, HasSubstr("  [scene_timeline] 未配置 DEEPSEEK_API_KEY，使用规则法\n"));
  EXPECT_EQ(prompts_of(b.timeline), candidates(3));
  EXPECT_TRUE(chat_requests().empty());
}

// Twelve seconds cannot hold 4 × 5 s, so the cover drops to 0. The spans follow the too-short
// rule: three 5 s scenes from 0, then the last pulled back to end at the audio length.
TEST_F(SceneTimelineBuild, ShortAudioGivesUpTheReservationAndStillWritesAFile) {
  use_key(false);
  write_srt(cues_at({0, 4000, 8000}));
  const long long a = audio_ms_["short"];
  const auto b = build("short", candidates(4));
  EXPECT_EQ(b.timeline["cover_duration_ms"], 0);
  EXPECT_EQ(b.timeline["audio_duration_ms"], a);
  EXPECT_EQ(spans_of(b.timeline),
            (std::vector<Span>{{0, 5000}, {5000, 10000}, {10000, 15000}, {a - 5000, a}}));
  EXPECT_THAT(b.log.out, HasSubstr(fmt::format("窗口=[0, {}]ms", a)));

  // More candidates than the window holds are merged in `full` mode...
  const auto merged = build("short", candidates(6), TimelineMode::full, std::nullopt, true);
  EXPECT_THAT(
      merged.log.out,
      HasSubstr("  [scene_timeline] 计划 6 段超出窗口上限 4，合并为 4 段（每段至少 5s）\n"));
  const auto six = candidates(6);
  EXPECT_THAT(prompts_of(merged.timeline), ElementsAre(six[0], six[1], six[3], six[4]));
  // ...and kept one for one in `timing_only` mode.
  const auto locked = build("short", six, TimelineMode::timing_only, std::nullopt, true);
  EXPECT_EQ(prompts_of(locked.timeline), six);
}

// Each case has exactly one fault: no prompts, a missing SRT, unreadable audio, or an SRT whose
// only cue has no text. The error names the cause and the path, and no file is written.
TEST_F(SceneTimelineBuild, WhatStopsTheBuild) {
  use_key(false);
  write_file(home_ / "noise.mp3", "not audio at all");
  write_file(home_ / "empty.srt", "1\n00:00:01,000 --> 00:00:02,000\n\n");
  const fs::path good_srt = home_ / "good.srt";
  write_file(good_srt, storage::format_srt(cues_at({0, 4000})));
  struct Case {
    fs::path audio, srt;
    std::vector<std::string> prompts;
    std::string message;
  };
  for (const Case& c : {
           Case{audio("minute"), good_srt, {}, "scene_prompts 为空，无法生成时间轴"},
           Case{audio("minute"), home_ / "missing.srt", candidates(2),
                "SRT 不存在: " + (home_ / "missing.srt").string()},
           Case{home_ / "noise.mp3", good_srt, candidates(2),
                "无法获取音频时长: " + (home_ / "noise.mp3").string()},
           Case{audio("minute"), home_ / "empty.srt", candidates(2),
                "SRT 解析为空: " + (home_ / "empty.srt").string()},
       }) {
    try {
      build_scene_timeline(c.audio, c.srt, c.prompts, output());
      ADD_FAILURE() << "built for " << c.message;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_FALSE(fs::exists(output())) << c.message;
  }
}

// The first build writes the file. The second finds it newer than the SRT and prints only the
// reuse line, and makes no request.
TEST_F(SceneTimelineBuild, AFileIsReusedOnlyWhileSubtitlesReservationAndCandidatesStand) {
  use_key(true);
  write_srt(cues_every(5000, 60000));
  const auto cands = candidates(3);
  const Json reply =
      plan_reply(Json::array({{{"candidate_index", 1}, {"start_utterance_index", 0}},
                              {{"candidate_index", 2}, {"start_utterance_index", 5}},
                              {{"candidate_index", 3}, {"start_utterance_index", 9}}}));
  chat_script(Json::array({reply}));
  const auto first = build("minute", cands);
  ASSERT_EQ(chat_requests().size(), 1u);
  const auto written = files::read_text(output());

  const auto again = build("minute", cands);
  EXPECT_THAT(timeline_lines(again.log),
              ElementsAre(fmt::format("  [scene_timeline] 已存在且新于 SRT，跳过重算: {} (3 段)",
                                      output().string())));
  EXPECT_EQ(chat_requests().size(), 1u) << "no model request for a reused file";
  EXPECT_EQ(files::read_text(output()), written);

  // Newer subtitles: planned again, without a word about it.
  fs::last_write_time(srt(), fs::file_time_type::clock::now() + std::chrono::seconds(5));
  chat_script(Json::array({reply}));
  const auto touched = build("minute", cands);
  EXPECT_EQ(chat_requests().size(), 2u);
  EXPECT_THAT(touched.log.out, HasSubstr("写出"));
  EXPECT_THAT(touched.log.out, Not(HasSubstr("重算时间轴")));
  // The output is dated after the touched SRT, so the next rebuild can only come from the cover
  // change.
  fs::last_write_time(output(), fs::file_time_type::clock::now() + std::chrono::seconds(10));

  // A changed reservation.
  chat_script(Json::array({reply}));
  // 4.5 s is 4500 ms against the stored 10000, so the plan is recomputed and the new reservation
  // is written.
  const auto recovered = build("minute", cands, TimelineMode::full, 4.5);
  EXPECT_THAT(recovered.log.out,
              HasSubstr("  [scene_timeline] cover 配置已变 (10000→4500ms)，重算时间轴\n"));
  EXPECT_EQ(recovered.timeline["cover_duration_ms"], 4500);
  EXPECT_EQ(chat_requests().size(), 3u);

  // Changed candidates: an edited prompt, or the same ones asked for one to one while the file
  // dropped some.
  fs::last_write_time(output(), fs::file_time_type::clock::now() + std::chrono::seconds(10));
  auto edited = cands;
  edited[1] = "改过的第二幕";
  chat_script(Json::array({reply}));
  const auto changed = build("minute", edited, TimelineMode::full, 4.5);
  EXPECT_THAT(changed.log.out,
              HasSubstr("  [scene_timeline] 缓存提示词不再匹配当前 content.md 候选，重算时间轴\n"));
  EXPECT_EQ(prompts_of(changed.timeline)[1], "改过的第二幕");

  // `force` always plans again.
  fs::last_write_time(output(), fs::file_time_type::clock::now() + std::chrono::seconds(10));
  chat_script(Json::array({reply}));
  const auto forced = build("minute", edited, TimelineMode::full, 4.5, true);
  EXPECT_THAT(forced.log.out, Not(HasSubstr("跳过重算")));
  // Five requests in all: the first build, the touched SRT, the cover change, the edited prompt
  // and the forced build.
  EXPECT_EQ(chat_requests().size(), 5u);
}

// Without a key, 4 candidates over 11 minutes give rule-based spans longer than 90 s, and these
// are split. The file therefore has more scenes than candidates. Consecutive pieces repeat one
// candidate in order, so the file still maps back to the candidates and is reused.
TEST_F(SceneTimelineBuild, ASplitTimelineIsReusedAndTimingOnlyNeedsEveryCandidate) {
  use_key(false);
  write_srt(cues_every(7000, 660000));
  const auto cands = candidates(4);
  const auto split = build("long", cands);
  ASSERT_GT(split.timeline["scenes"].size(), 4u) << "long scenes were cut into pieces";
  const auto aligned = storage::scene_prompts_from_timeline(output(), cands);
  ASSERT_TRUE(aligned) << "one candidate repeated by consecutive pieces is still in order";
  EXPECT_EQ(aligned->size(), split.timeline["scenes"].size());
  const auto reused = build("long", cands);
  EXPECT_THAT(reused.log.out, HasSubstr("跳过重算"));

  // The same file does not stand for a timing_only build: it has more scenes than candidates.
  const auto locked = build("long", cands, TimelineMode::timing_only);
  EXPECT_THAT(locked.log.out,
              HasSubstr("  [scene_timeline] 缓存提示词不再匹配当前 content.md 候选，重算时间轴\n"));
  EXPECT_EQ(prompts_of(locked.timeline), cands);
  EXPECT_THAT(build("long", cands, TimelineMode::timing_only).log.out, HasSubstr("跳过重算"));
}

} // namespace
} // namespace tellvane::visuals::testing
