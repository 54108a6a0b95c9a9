// `--steps audio subtitles` in the pipeline child against the simulator: the podcast it voices
// is recognised back into subtitles that follow the spoken rounds; a recognition failure is a
// warning and the run still succeeds.

#include "integration/pipeline_topic.h"
#include "storage/subtitle_file.h"
#include "support/files.h"
#include "support/json_file.h"
#include "support/process.h"
#include "support/text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tellvane {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Two scene prompts, so that the subtitles step also plans the scene timeline.
const std::string kScript = testing::lighthouse_script(
    "【男】今天我们聊一座海边的灯塔。\n"
    "【女】它亮了一百年吗？\n"
    "【男】整整一百零三年，从来没有熄灭过，每一个夜晚都有人守在塔顶，擦亮那盏巨大的灯。\n",
    "### 场景图\n"
    "1. 黄昏的海岸上一座白色灯塔，冷色调\n"
    "2. 守塔人在塔顶擦拭巨大的灯罩，暖色灯光\n");

std::string without_punctuation(const std::string& s) {
  std::string out;
  for (char32_t c : text::to_u32(s))
    if (std::u32string_view(U"，。！？,.!?；;：: ").find(c) == std::u32string_view::npos)
      text::append_utf8(out, c);
  return out;
}

class PipelineSubtitles : public testing::PipelineTopic {
protected:
  void SetUp() override {
    prepare(kScript, {{"VOLC_TTS_APP_KEY", "demo-app"},
                      {"VOLC_TTS_ACCESS_KEY", "demo-access"},
                      {"VOLC_TTS_ACTION", "3"},
                      {"VOLC_TTS_RANDOM_ORDER", "false"},
                      // no chat model: the timeline follows the rule-based plan
                      {"DEEPSEEK_API_KEY", ""}});
  }
  testing::Finished run() { return run_steps({"audio", "subtitles"}); }
};

TEST_F(PipelineSubtitles, SubtitlesFollowTheSpokenRoundsWithinTheAudio) {
  const auto finished = run();
  ASSERT_EQ(finished.status, 0) << finished.output;
  EXPECT_THAT(finished.output, HasSubstr("[subtitles] 阶段完成"));
  const fs::path audio = topic_dir() / "audio/podcast.mp3";
  const auto srt = files::read_text(topic_dir() / "audio/subtitles.srt");
  ASSERT_TRUE(srt) << finished.output;

  auto probe = run_capture({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                            "csv=p=0", audio.string()});
  ASSERT_EQ(probe.exit_code, 0) << probe.err;
  // The headerless stream's container value runs long, never short: a safe upper bound.
  const double audio_ms = std::stod(probe.out) * 1000.0;

  const auto cues = storage::parse_srt(*srt, storage::BadTimePolicy::raise);
  ASSERT_GE(cues.size(), 3u) << *srt;
  long long previous_end = 0;
  std::string spoken;
  for (const auto& cue : cues) {
    EXPECT_GE(cue.start_ms, previous_end) << cue.text;
    EXPECT_GT(cue.end_ms, cue.start_ms) << cue.text;
    EXPECT_LE(cue.end_ms, audio_ms) << cue.text;
    EXPECT_LE(text::cp_length(cue.text), 23u) << "screen-sized pieces";
    previous_end = cue.end_ms;
    spoken += cue.text;
  }
  // The rounds in script order, the long third one cut into several cues.
  EXPECT_EQ(without_punctuation(spoken),
            without_punctuation("今天我们聊一座海边的灯塔它亮了一百年吗整整一百零三年从来没有熄灭过"
                                "每一个夜晚都有人守在塔顶擦亮那盏巨大的灯"));

  // The dialogue went along as context, newest line first.
  const auto asr = sim_.requests_of("asr");
  ASSERT_FALSE(asr.empty());
  EXPECT_THAT(asr[0]["body"]["request"]["corpus"]["context"].get<std::string>(),
              HasSubstr("{\"text\":\"整整一百零三年"));

  // The timeline covers the speech after the cover's reservation with the two prompts, scene
  // after scene without a gap.
  const fs::path timeline_path = topic_dir() / "audio/scene_timeline.json";
  const auto timeline = json_file::read(timeline_path);
  ASSERT_TRUE(timeline) << finished.output;
  EXPECT_THAT(finished.output, HasSubstr("  [scene_timeline] 未配置 DEEPSEEK_API_KEY，使用规则法"));
  const long long timeline_audio_ms = (*timeline)["audio_duration_ms"].get<long long>();
  EXPECT_GT(timeline_audio_ms, 0);
  EXPECT_LE(timeline_audio_ms, audio_ms);
  const auto& scenes = (*timeline)["scenes"];
  ASSERT_EQ(scenes.size(), 2u) << timeline->dump();
  EXPECT_EQ(scenes[0]["prompt"], "黄昏的海岸上一座白色灯塔，冷色调");
  EXPECT_EQ(scenes[1]["prompt"], "守塔人在塔顶擦拭巨大的灯罩，暖色灯光");
  EXPECT_EQ(scenes[0]["start_ms"], (*timeline)["cover_duration_ms"]);
  EXPECT_EQ(scenes[0]["end_ms"], scenes[1]["start_ms"]);
  EXPECT_EQ(scenes[1]["end_ms"], timeline_audio_ms);
  for (std::size_t i = 0; i < scenes.size(); ++i) {
    EXPECT_EQ(scenes[i]["index"], i + 1);
    EXPECT_GE(scenes[i]["end_ms"].get<long long>() - scenes[i]["start_ms"].get<long long>(), 5000);
  }
  const auto timeline_text = files::read_text(timeline_path);

  // A second run reuses all three files and contacts nobody.
  const auto requests_before = sim_.requests().size();
  const auto again = run();
  ASSERT_EQ(again.status, 0) << again.output;
  EXPECT_THAT(again.output, HasSubstr("字幕文件已存在，跳过识别"));
  EXPECT_THAT(again.output, HasSubstr("  [scene_timeline] 已存在且新于 SRT，跳过重算: "));
  EXPECT_EQ(files::read_text(topic_dir() / "audio/subtitles.srt"), srt);
  EXPECT_EQ(files::read_text(timeline_path), timeline_text);
  EXPECT_EQ(sim_.requests().size(), requests_before);
}

TEST_F(PipelineSubtitles, ARecognitionFailureIsAWarningAndTheRunGoesOn) {
  env_.push_back({"VOLC_ASR_RESOURCE_ID", "volc.not.enabled"});
  const auto finished = run();
  ASSERT_EQ(finished.status, 0) << finished.output;
  EXPECT_THAT(
      finished.output,
      HasSubstr("  警告：语音识别失败，将跳过字幕叠加。原因: AUC 提交任务失败: code=45000030"));
  EXPECT_THAT(finished.output, HasSubstr("未在该应用下开通"));
  EXPECT_THAT(finished.output, HasSubstr("[subtitles] 阶段完成"));
  EXPECT_TRUE(fs::exists(topic_dir() / "audio/podcast.mp3"));
  EXPECT_FALSE(fs::exists(topic_dir() / "audio/subtitles.srt"));
  EXPECT_FALSE(fs::exists(topic_dir() / "audio/scene_timeline.json"));
}

} // namespace
} // namespace tellvane
