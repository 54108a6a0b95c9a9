// The voice sample command as a build runs it: the real executable, a home that never saw a
// desktop start, and no speech keys.

#include "common/temp_dir.h"
#include "support/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tellvane {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::TempDir;

RunResult run_maker(const TempDir& home, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {TELLVANE_EXECUTABLE, "--make-voice-samples"};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions options;
  options.env_extra = {{"VIDEO_MAKER_HOME", home.path().string()},
                       {"VOLC_TTS_APP_KEY", ""},
                       {"VOLC_TTS_ACCESS_KEY", ""}};
  return run_capture(argv, std::chrono::seconds(120), options);
}

TEST(VoiceSamplesCommand, WithoutKeysItSaysSoAndMakesNothingButDoesNotFailTheBuild) {
  TempDir home;
  TempDir out;
  const auto result = run_maker(home, {(out / "tts-previews").string()});
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_THAT(result.out, HasSubstr("未配置 VOLC_TTS_APP_KEY / VOLC_TTS_ACCESS_KEY"));
  EXPECT_FALSE(fs::exists(out / "tts-previews"));
  // The channels are seeded so the settings can be read; the settings file is not, as its
  // empty keys would hide keys given in the environment.
  EXPECT_TRUE(fs::exists(home / "模板文件" / "双人讲故事" / "manifest.json"));
  EXPECT_FALSE(fs::exists(home / ".env"));
}

TEST(VoiceSamplesCommand, WithoutAFolderItShowsHowToCallIt) {
  TempDir home;
  const auto result = run_maker(home, {});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_THAT(result.err, HasSubstr("tellvane --make-voice-samples <目录>"));
}

} // namespace
} // namespace tellvane
