// Which voices get a sample, and which voice ids may become a sample's file name.

#include "storage/voice_samples.h"

#include <gtest/gtest.h>

namespace tellvane::voice_samples {
namespace {

// Sets only the key and the two speakers; every other field keeps ContentTemplate's default.
templates::ContentTemplate channel(const std::string& key, std::optional<std::string> speaker_1,
                                   std::optional<std::string> speaker_2 = std::nullopt) {
  templates::ContentTemplate c;
  c.key = key;
  c.tts_speaker_1 = std::move(speaker_1);
  c.tts_speaker_2 = std::move(speaker_2);
  return c;
}

TEST(VoiceSamples, OnlyPlainVoiceIdsBecomeFileNames) {
  struct Case {
    std::string voice;
    bool safe;
  };
  // The cases accept letters, digits, underscores and hyphens up to 128 characters. They reject an
  // empty id, dots, slashes, spaces, Chinese characters and 129 characters.
  const std::vector<Case> cases = {
      {"zh_male_dayixiansheng_v2_saturn_bigtts", true},
      {"S_abc-123", true},
      {"", false},
      {"../x", false},
      {"a/b", false},
      {"a.b", false},
      {"..", false},
      {"zh male", false},
      {"音色", false},
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_sample_voice_id(c.voice), c.safe) << c.voice;
    // sample_path yields a path for exactly the ids the predicate accepts.
    EXPECT_EQ(sample_path("/static/tts-previews", c.voice).has_value(), c.safe) << c.voice;
  }
  // An accepted id becomes <folder>/<id>.mp3.
  EXPECT_EQ(sample_path("/static/tts-previews", "zh_a"), fs::path("/static/tts-previews/zh_a.mp3"));
}

TEST(VoiceSamples, TheCatalogueIsTheSettingsDefaultsAndTheShippedChannelsVoices) {
  templates::TemplateTable shipped;
  shipped.channels = {
      channel("双人讲故事", " zh_female_vv_uranus_bigtts ",
              "zh_male_dayixiansheng_v2_saturn_bigtts"),
      channel("单人讲故事", "../../etc/passwd"),
      channel("单人图文", std::nullopt),
      // A user's own channel in the same folder is not shipped with the program.
      channel("我的频道", "zh_female_mine_uranus_bigtts"),
  };
  // The settings' two default voices come first, then shipped channels' voices, trimmed and not
  // repeated. The path-like speaker is dropped, a channel with no speaker adds nothing, and the
  // user's own channel is ignored.
  EXPECT_EQ(catalogue_voices(shipped),
            (std::vector<std::string>{"zh_male_dayixiansheng_v2_saturn_bigtts",
                                      "zh_female_mizaitongxue_v2_saturn_bigtts",
                                      "zh_female_vv_uranus_bigtts"}));
}

} // namespace
} // namespace tellvane::voice_samples
