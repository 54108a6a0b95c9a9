// The pipeline child as the workbench starts it, against the cloud simulator.

#include "integration/pipeline_topic.h"
#include "support/files.h"
#include "support/process.h"

#include <gtest/gtest.h>

namespace tellvane {
namespace {

namespace fs = std::filesystem;

// A two-voice script of three lines, with one cover prompt and one scene prompt.
const std::string kScript = testing::lighthouse_script("【男】今天我们聊一座海边的灯塔。\n"
                                                       "【女】它亮了一百年吗？\n"
                                                       "【男】整整一百零三年，从来没有熄灭过。\n",
                                                       "### 横屏封面图\n"
                                                       "海边灯塔，夜色\n"
                                                       "### 场景图\n"
                                                       "1. 夜晚的灯塔\n");

// Adds only the voice service's settings, since the audio step needs nothing else.
class PipelineAudio : public testing::PipelineTopic {
protected:
  void SetUp() override {
    prepare(kScript, {{"VOLC_TTS_APP_KEY", "demo-app"},
                      {"VOLC_TTS_ACCESS_KEY", "demo-access"},
                      {"VOLC_TTS_ACTION", "3"}});
  }
  // The audio step alone, so repeated runs can be compared.
  testing::Finished run_audio() { return run_steps({"audio"}); }
};

TEST_F(PipelineAudio, WritesThePodcastAndKeepsAnExistingOne) {
  auto first = run_audio();
  ASSERT_EQ(first.status, 0) << first.output;
  const fs::path audio = topic_dir() / "audio/podcast.mp3";
  ASSERT_TRUE(fs::exists(audio)) << first.output;
  // ffprobe prints only the container's duration in seconds, as plain text.
  auto probe = run_capture({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                            "csv=p=0", audio.string()});
  ASSERT_EQ(probe.exit_code, 0) << probe.err;
  // More than a second shows real voiced audio rather than an empty file.
  EXPECT_GT(std::stod(probe.out), 1.0);

  const auto before = files::read_text(audio);
  const auto requests_before = sim_.requests().size();
  auto second = run_audio();
  ASSERT_EQ(second.status, 0) << second.output;
  EXPECT_EQ(files::read_text(audio), before);
  // The second run leaves both the file bytes and the simulator's request count unchanged.
  EXPECT_EQ(sim_.requests().size(), requests_before) << "an existing podcast is never made again";
}

} // namespace
} // namespace tellvane
