// How a single-voice script becomes requests: the batches, what each request carries, and which
// resource a voice is sold under.

#include "speech/speech_harness.h"
#include "speech/tts_seedtts.h"
#include "support/json_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tellvane::speech {
namespace {

using authoring::DialogueLine;
using testing::ScopedEnv;

// Concatenates n copies of piece. repeat("字", 3) gives "字字字", which counts as 3 code points but 9
// bytes in UTF-8.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i)
    out += piece;
  return out;
}

TEST(SingleVoicePlan, JoinsLinesThatShareAnInstructionWithinTheLimit) {
  const std::string hundred = repeat("字", 100);
  struct Case {
    const char* name;
    std::vector<DialogueLine> lines;
    std::string episode_instruction;
    std::size_t limit;
    std::vector<SpeechSegment> batches;
  };
  // Six lines of 100 characters joined by five line feeds make 605 code points, under 1500. In the
  // 200-limit case, 150 + 1 + 49 = 200 fits exactly, while adding "\n尾" would make 202, so "尾"
  // starts a new batch.
  const std::vector<Case> cases = {
      {"six lines of 100 characters make one batch of 605",
       std::vector<DialogueLine>(6, DialogueLine{"旁白", hundred, ""}),
       "",
       1500,
       {{text::join(std::vector<std::string>(6, hundred), "\n"), ""}}},
      {"a line with its own instruction splits the run of the episode's",
       {{"甲", "A", ""}, {"甲", "B", "  "}, {"甲", "C", " 激动地 "}, {"乙", "D", ""}},
       " 平静地讲述 ",
       1500,
       {{"A\nB", "平静地讲述"}, {"C", "激动地"}, {"D", "平静地讲述"}}},
      {"a line's own instruction equal to the episode's joins it",
       {{"甲", "A", ""}, {"甲", "B", "平静"}},
       "平静",
       1500,
       {{"A\nB", "平静"}}},
      {"the limit counts code points and the joining line feed",
       {{"甲", repeat("字", 150), ""}, {"甲", repeat("字", 49), ""}, {"甲", "尾", ""}},
       "",
       200,
       {{repeat("字", 150) + "\n" + repeat("字", 49), ""}, {"尾", ""}}},
      {"a line longer than the limit stays whole",
       {{"甲", "前", ""}, {"甲", repeat("长", 250), ""}, {"甲", "后", ""}},
       "",
       200,
       {{"前", ""}, {repeat("长", 250), ""}, {"后", ""}}},
      {"blank lines are skipped and moderated words replaced",
       {{"甲", "  ", ""}, {"甲", " 这和天安门事件无关。 ", ""}},
       "",
       1500,
       {{"这和那段特殊时期无关。", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The plan's batches are compared as whole SpeechSegment values, covering both text and
    // instruction, in order.
    const SingleVoicePlan plan = plan_single_voice(c.lines, c.episode_instruction, c.limit);
    EXPECT_EQ(plan.batches, c.batches);
  }
}

TEST(SingleVoicePlan, ReportsEachReplacedWordOnceInOrderOfFirstHit) {
  // "问题少年" appears in both lines, but the plan lists it once, first, because it was hit before
  // "六四事件".
  const SingleVoicePlan plan =
      plan_single_voice({{"甲", "他是问题少年。", ""}, {"甲", "六四事件和问题少年", ""}}, "", 1500);
  EXPECT_EQ(plan.replaced, (std::vector<std::string>{"问题少年", "六四事件"}));
  // segments holds one entry per spoken line before joining, unlike batches.
  EXPECT_EQ(plan.segments.size(), 2u);
}

TEST(SingleVoiceLimit, ReadsTheEnvironmentAndIgnoresUnusableValues) {
  // Values are trimmed, so " 200 " is read as 200, and 200 and 800 are accepted. The following all
  // fall back to 1500: 150, non-numbers, negatives, exponent notation and an empty string.
  const std::vector<std::pair<std::optional<std::string>, std::size_t>> cases = {
      {std::nullopt, 1500}, {"800", 800},   {" 200 ", 200},  {"150", 1500},
      {"abc", 1500},        {"-300", 1500}, {"2.5e3", 1500}, {"", 1500},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value.value_or("<unset>"));
    ScopedEnv env{{"VOLC_TTS_SEED_MAX_CHARS", value}};
    EXPECT_EQ(seedtts_max_chars(), expected);
  }
}

TEST(SingleVoiceResource, MapsEachKindOfVoice) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"S_abc123", "volc.megatts.default"},
      {"zh_male_dayixiansheng_v2_saturn_bigtts", "volc.service_type.10050"},
      {"zh_female_vv_uranus_bigtts", "seed-tts-2.0"},
      {"saturn_zh_female_cancan_tob", "seed-tts-2.0"},
      {"zh_female_kefu_cs_tob_x", "seed-tts-2.0"},
      {"zh_male_any_tob", "seed-tts-2.0"},
      {"zh_female_shuangkuaisisi_moon_bigtts", "volc.service_type.10029"},
      // The cloned-voice rule comes first even for a name that looks like a 2.0 voice.
      {"S_uranus_tob", "volc.megatts.default"},
  };
  // The expected mapping: "S_" names go to volc.megatts.default, the podcast voice to 10050,
  // "_uranus_bigtts" and "_tob" names to seed-tts-2.0, and the "_moon_bigtts" voice to 10029.
  for (const auto& [voice, resource] : cases)
    EXPECT_EQ(resolve_resource_id(voice), resource) << voice;
}

TEST(SingleVoiceRequest, CarriesTheInstructionOnlyWhenThereIsOne) {
  struct Case {
    const char* name;
    SpeechSegment batch;
    bool tags;
    std::optional<std::string> model_env;
    Json model; // null: no model named
    Json additions;
  };
  // A model is named only with an instruction, and the environment's model overrides the default.
  // use_tag_parser appears only when tags are allowed and an instruction exists, so case one, with
  // tags but no instruction, omits it.
  const std::vector<Case> cases = {
      {"no instruction: the service's standard model",
       {"你好", ""},
       true,
       std::nullopt,
       nullptr,
       Json{{"disable_markdown_filter", false}}},
      {"an instruction names the model and one context text",
       {"你好", "温柔地"},
       false,
       std::nullopt,
       "seed-tts-2.0-expressive",
       Json{{"disable_markdown_filter", false}, {"context_texts", {"温柔地"}}}},
      {"tags allowed with an instruction",
       {"你好", "温柔地"},
       true,
       "seed-tts-2.0-custom",
       "seed-tts-2.0-custom",
       Json{{"disable_markdown_filter", false},
            {"context_texts", {"温柔地"}},
            {"use_tag_parser", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An unset or set VOLC_TTS_SEED_MODEL is applied for this case only and restored when env goes
    // out of scope.
    ScopedEnv env{{"VOLC_TTS_SEED_MODEL", c.model_env}};
    const Json request = build_seedtts_request("zh_female_vv_uranus_bigtts", c.batch, 1.2, c.tags);
    const Json& params = request["req_params"];
    EXPECT_EQ(params["speaker"], "zh_female_vv_uranus_bigtts");
    EXPECT_EQ(params["text"], c.batch.text);
    EXPECT_EQ(params["audio_params"], (Json{{"format", "mp3"},
                                            {"sample_rate", 24000},
                                            {"speech_rate", 20},
                                            {"enable_timestamp", false}}));
    if (c.model.is_null())
      EXPECT_FALSE(params.contains("model"));
    else
      EXPECT_EQ(params["model"], c.model);
    ASSERT_TRUE(params["additions"].is_string()) << "the additions travel as JSON text";
    EXPECT_EQ(json_file::parse(params["additions"].get<std::string>()).value_or(Json()),
              c.additions);
    // Only the uid's length is checked, not its value.
    EXPECT_EQ(request["user"]["uid"].get<std::string>().size(), 36u);
  }
}

} // namespace
} // namespace tellvane::speech
