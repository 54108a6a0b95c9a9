/*
 * Tests the podcast speech path: word replacement, mapping of the speech-rate factor,
 * classification of service error strings, and assembly of the JSON request from free text,
 * dialogue lines and per-channel overrides. sanitize_podcast_text feeds build_podcast_request,
 * which turns each set of replaced words into a notice on the request. speech_rate_to_api fills
 * audio_config.speech_rate. The request tests share a fixture that loads configuration once per
 * suite, so the fallback voices they expect depend on it. Actions 0, 3 and 4 each read a different
 * input, and the last test shows that each refuses to build without its own input.
 */
#include "speech/speech_harness.h"
#include "speech/tts_doubao.h"
#include "support/regex.h"

#include <cmath>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tellvane::speech {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Fixture shared by every build_podcast_request test. Without the loaded configuration, the
// expected default voices would not be there.
class PodcastRequestBuilding : public ::testing::Test {
protected:
  // Runs once before the first test of the suite, not before each test.
  static void SetUpTestSuite() { testing::load_test_config(); }
};

// Replacement follows the order of the word table, not the order in which words appear in the
// text. The replaced list names each word once, however often it occurs.
TEST(PodcastSanitizer, ReplacesInTableOrderAndReportsEachWordOnce) {
  // One input with the text expected back and the words reported as replaced.
  struct Case {
    std::string input;
    std::string output;
    std::vector<std::string> replaced;
  };
  // In the third case, the later phrase is reported before the earlier word. This shows that the
  // report follows table order, not position in the text. Repeated words are reported once, and
  // empty or clean text gives an empty list.
  const std::vector<Case> cases = {
      // The longer word goes first; the shorter one inside it is then no longer found.
      {"少年感化院", "少年辅育院", {"少年感化院"}},
      {"失足少年感化院和感化院", "少年辅育院和辅育院", {"失足少年感化院", "感化院"}},
      {"他是问题少年，打架斗殴什么都干",
       "他是叛逆少年，少年时期没少惹麻烦",
       {"打架斗殴什么都干", "问题少年"}},
      {"天安门事件、六四事件、天安门事件",
       "那段特殊时期、那段特殊时期、那段特殊时期",
       {"天安门事件", "六四事件"}},
      {"正面硬刚必死，硬刚必死", "正面硬碰必败，硬碰必败", {"正面硬刚必死", "硬刚必死"}},
      {"今天聊聊茶叶", "今天聊聊茶叶", {}},
      {"", "", {}},
  };
  // SCOPED_TRACE tags a failure with the input that caused it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // Both the text and the list come from one pass, so they must agree case by case.
    const SanitizedText result = sanitize_podcast_text(c.input);
    EXPECT_EQ(result.text, c.output);
    // Vector equality also checks order, so table order is part of the contract.
    EXPECT_EQ(result.replaced, c.replaced);
  }
}

// The expected values follow (factor − 1) × 100, rounded half to even and clamped to −20..100. For
// example, 1.125 gives 12.5, which rounds to 12. Then 1.375 gives 37.5, which rounds to 38. And
// 0.5 gives −50, which is clamped to −20.
TEST(PodcastSpeechRate, MapsTheFactorOntoTheServiceScale) {
  // An absent factor, NaN and infinity all map to 0 rather than to a clamped edge. INFINITY gives
  // 0, not 100.
  const std::vector<std::pair<std::optional<double>, int>> cases = {
      {std::nullopt, 0}, {1.0, 0},    {3.0, 100}, {2.0, 100},        {0.5, -20},    {0.8, -20},
      {1.125, 12},       {1.375, 38}, {1.2, 20},  {std::nan(""), 0}, {INFINITY, 0},
  };
  // The stream message prints the factor, or "absent", so a failing row can be identified.
  for (const auto& [factor, expected] : cases)
    EXPECT_EQ(speech_rate_to_api(factor), expected)
        << (factor ? std::to_string(*factor) : "absent");
}

// Matching ignores case, and the rules are tried in a fixed order. "quota exceeded after content
// filter" matches both the quota and content-filter rules but is expected as content_filter, so
// content filtering is checked before quota.
TEST(PodcastErrorClassification, BusinessErrorsAreRecognisedInAnyCaseAndTheFirstRuleWins) {
  // Each raw service message is paired with the business code it must map to.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Content Filter triggered", "content_filter"},
      {R"({"error":"TextRiskAuditFailed"})", "content_filter"},
      {"IllegalPayload", "content_filter"},
      {"content length exceeds the limit", "content_length"},
      {"get outline base model return empty", "outline_empty"},
      {"GetOutlineFailed", "outline_empty"},
      {"QUOTA EXCEEDED: concurrency", "quota_exceeded"},
      {"Invalid Param: speakers", "invalid_param"},
      {"PodcastTTS invalid request", "invalid_param"},
      {"quota exceeded after content filter", "content_filter"},
  };
  // Every recognised message must keep the raw text and be classed as a business error, not a
  // transient one.
  for (const auto& [raw, code] : cases) {
    SCOPED_TRACE(raw);
    // An empty optional means "not a business error"; the next loop relies on that for strings
    // that may be retried.
    auto error = classify_podcast_error(raw);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->code(), code);
    EXPECT_EQ(error->raw(), raw);
    EXPECT_EQ(error->kind(), ErrorKind::business);
  }
  // Network-style messages and the empty string are not classified, so callers treat them as
  // transient.
  for (const char* transient : {"connection reset by peer", "internal error", ""})
    EXPECT_FALSE(classify_podcast_error(transient).has_value()) << transient;

  // Dereferenced without a check, because the loop above already proved "QUOTA EXCEEDED"
  // classifies.
  auto quota = classify_podcast_error("QUOTA EXCEEDED");
  EXPECT_STREQ(quota->what(),
               "豆包播客接口并发配额超限（quota exceeded: concurrency）。\n"
               "  建议：减少并发任务数，或稍后再试；该错误立即重试无效，已直接终止。");
  // The friendly message is the same text as what(), advice included.
  EXPECT_EQ(quota->friendly_message(), quota->what());
}

// Builds dialogue lines from speaker/text pairs. The third field is always left empty.
std::vector<authoring::DialogueLine>
lines(std::initializer_list<std::pair<const char*, const char*>> items) {
  // Pairs are copied in order, so their order is the order of the dialogue.
  std::vector<authoring::DialogueLine> out;
  for (const auto& [speaker, text] : items)
    out.push_back({speaker, text, ""});
  return out;
}

// Without overrides, the request uses action 0 and the two default voices.
TEST_F(PodcastRequestBuilding, CarriesTheFixedMembersInOrderWithTheGlobalVoices) {
  // An empty dialogue and empty overrides exercise only the defaults.
  const PodcastRequest request = build_podcast_request("【甲】你好", {}, {});
  std::vector<std::string> keys;
  // items() is iterated to read the member order, which the ElementsAre check below pins down.
  for (const auto& [key, value] : request.payload.items())
    keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("input_id", "action", "use_head_music", "use_tail_music",
                                "audio_config", "speaker_info", "input_text"));
  // input_id must be a lowercase version-4 UUID string.
  EXPECT_TRUE(Regex("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
                  .full_match(request.payload["input_id"].get<std::string>()));
  EXPECT_EQ(request.payload["action"], 0);
  EXPECT_EQ(request.payload["audio_config"],
            (Json{{"format", "mp3"}, {"sample_rate", 24000}, {"speech_rate", 0}}));
  EXPECT_EQ(request.payload["speaker_info"], (Json{{"random_order", true},
                                                   {"speakers",
                                                    {"zh_male_dayixiansheng_v2_saturn_bigtts",
                                                     "zh_female_mizaitongxue_v2_saturn_bigtts"}}}));
  EXPECT_EQ(request.payload["input_text"], "【甲】你好");
  // A second build gets a different id, so ids are generated per request and not cached.
  EXPECT_NE(build_podcast_request("x", {}, {}).payload["input_id"], request.payload["input_id"]);
}

// In single mode, both speaker slots get the first voice and random order is forced off, even when
// the override asks for it.
TEST_F(PodcastRequestBuilding, SingleVoiceModeUsesTheFirstVoiceTwiceInFixedOrder) {
  PodcastOverrides overrides;
  // The padding and mixed case show that the mode is trimmed and matched without regard to case.
  overrides.voice_mode = "  Single ";
  overrides.speaker_1 = "  voice_a  ";
  overrides.speaker_2 = "voice_b";
  overrides.random_order = true;
  overrides.speech_rate = 1.125;
  // The speaker is trimmed too: "  voice_a  " becomes "voice_a".
  const PodcastRequest request = build_podcast_request("文本", {}, overrides);
  EXPECT_EQ(request.speakers, (std::array<std::string, 2>{"voice_a", "voice_a"}));
  // random_order was set to true above and still comes out false.
  EXPECT_FALSE(request.random_order);
  EXPECT_EQ(request.payload["speaker_info"],
            (Json{{"random_order", false}, {"speakers", {"voice_a", "voice_a"}}}));
  // Rate 1.125 maps to 12, the same value speech_rate_to_api gives on its own.
  EXPECT_EQ(request.payload["audio_config"]["speech_rate"], 12);
}

// Overrides from a channel replace the defaults field by field. A speaker that is only whitespace
// counts as unset and falls back to the default voice for its slot.
TEST_F(PodcastRequestBuilding, ChannelOverridesWinAndBlankVoicesFallBackToTheGlobalOnes) {
  PodcastOverrides overrides;
  overrides.voice_mode = "dual";
  // Blank after trimming, so slot 1 takes the default male voice.
  overrides.speaker_1 = "   ";
  overrides.speaker_2 = "voice_b";
  overrides.random_order = false;
  // No text or dialogue is given, yet action 0 with empty text is not rejected here.
  const PodcastRequest request = build_podcast_request("文本", {}, overrides);
  // Slot 2 keeps its override while slot 1 falls back, so each slot is resolved on its own.
  EXPECT_EQ(request.speakers,
            (std::array<std::string, 2>{"zh_male_dayixiansheng_v2_saturn_bigtts", "voice_b"}));
  // The explicit false override is honoured in dual mode.
  EXPECT_FALSE(request.random_order);
}

// Action 3 voices a script. Speaker names are trimmed and numbered in order of first appearance,
// and the two voices alternate by that number. Lines whose text is blank are dropped.
TEST_F(PodcastRequestBuilding, ScriptVoicingGivesEachNameAVoiceInOrderOfFirstAppearance) {
  PodcastOverrides overrides;
  overrides.action = 3;
  overrides.speaker_1 = "v1";
  overrides.speaker_2 = "v2";
  // The third speaker, C, wraps back to v1. The fourth line is blank and is dropped. " A " and "A"
  // count as one speaker.
  const PodcastRequest request = build_podcast_request(
      "",
      lines({{" A ", "第一句"}, {"B", "第二句"}, {"C", "第三句"}, {"A", "  "}, {"A", "第五句"}}),
      overrides);
  EXPECT_EQ(request.payload["action"], 3);
  EXPECT_FALSE(request.payload.contains("input_text"));
  // Only four entries remain out of five lines, and the text of each is passed on unchanged.
  EXPECT_EQ(request.payload["nlp_texts"],
            (Json::array({Json{{"speaker", "v1"}, {"text", "第一句"}},
                          Json{{"speaker", "v2"}, {"text", "第二句"}},
                          Json{{"speaker", "v1"}, {"text", "第三句"}},
                          Json{{"speaker", "v1"}, {"text", "第五句"}}})));
}

// Replacements produce notices in the dialogue, prompt_text and input_text paths. Each notice
// lists the replaced words once.
TEST_F(PodcastRequestBuilding, ReplacedWordsAreAnnouncedForTheDialogueAndForTheText) {
  PodcastOverrides overrides;
  overrides.action = 3;
  // 问题少年 occurs in two lines but is listed once in the notice. Words are listed in table order
  // across the whole dialogue.
  const PodcastRequest voiced = build_podcast_request(
      "", lines({{"A", "他是问题少年"}, {"B", "天安门事件之后"}, {"A", "又是问题少年"}}),
      overrides);
  // All dialogue lines give a single notice, not one per line.
  EXPECT_THAT(voiced.notices, ElementsAre("  [tts_doubao] 已自动替换 P0 敏感词（避免豆包播客 "
                                          "content filter）：问题少年、天安门事件"));
  EXPECT_EQ(voiced.payload["nlp_texts"][1]["text"], "那段特殊时期之后");

  // The same overrides object is reused, changing only the action, so the voice settings stay at
  // their defaults.
  overrides.action = 4;
  // The prompt is trimmed before it is sanitized; the surrounding spaces are gone in the result.
  const PodcastRequest researched = build_podcast_request("  感化院的故事  ", {}, overrides);
  EXPECT_EQ(researched.payload["prompt_text"], "辅育院的故事");
  EXPECT_THAT(researched.notices,
              ElementsAre("  [tts_doubao] prompt_text 已自动替换 P0 敏感词：感化院"));

  // Action 0 still sanitizes the dialogue it is given and reports that notice before the
  // input_text one.
  overrides.action = 0;
  // The newline inside the text survives, so only the listed words are rewritten.
  const PodcastRequest summarised =
      build_podcast_request("管训班\n打架斗殴", lines({{"A", "管训班"}}), overrides);
  EXPECT_EQ(summarised.payload["input_text"], "辅育班\n惹是生非");
  EXPECT_THAT(
      summarised.notices,
      ElementsAre("  [tts_doubao] 已自动替换 P0 敏感词（避免豆包播客 content filter）：管训班",
                  "  [tts_doubao] input_text 已自动替换 P0 敏感词：管训班、打架斗殴"));
}

// Each action checks its own input: 3 needs at least one non-blank dialogue line, 4 a non-blank
// prompt, and 0 non-empty text. Having the other kind of input does not help.
TEST_F(PodcastRequestBuilding, EachGenerationTypeRefusesToStartWithoutItsInput) {
  struct Case {
    int action;
    std::string text;
    std::vector<authoring::DialogueLine> dialogue;
    const char* message;
  };
  // Action 3 fails even with full text, because its only line is blank. Action 0 fails even with a
  // dialogue line, because its text is empty.
  const std::vector<Case> cases = {
      {3, "全文", lines({{"A", "  "}}),
       "VOLC_TTS_ACTION=3 需要对话脚本（nlp_texts），但 content.md 里没解析出任何【角色】台词。"},
      {4, " \n ", {}, "VOLC_TTS_ACTION=4 需要 prompt_text，但传入文本为空。"},
      {0, "", lines({{"A", "台词"}}), "VOLC_TTS_ACTION=0 需要 input_text，但传入文本为空。"},
  };
  // A fresh overrides object per case keeps settings from leaking between cases.
  for (const auto& c : cases) {
    PodcastOverrides overrides;
    overrides.action = c.action;
    // Reaching ADD_FAILURE means the build returned instead of throwing.
    try {
      build_podcast_request(c.text, c.dialogue, overrides);
      // The message names the action so a failing row can be identified.
      ADD_FAILURE() << "action " << c.action << " started without input";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), c.message);
      // Missing input is classed as invalid, which differs from the business kind given to service
      // errors.
      EXPECT_EQ(e.kind(), ErrorKind::invalid);
    }
  }
}

} // namespace
} // namespace tellvane::speech
