// `--steps full` in the pipeline child against the simulator: a topic folder holding only its
// script becomes the podcast, subtitles, scene timeline, scene images, covers and the finished
// video, with the images made while the podcast is being voiced.

#include "common/video_probe.h"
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

const std::string kScript =
    testing::lighthouse_script("【男】今天我们聊一座海边的灯塔。\n"
                               "【女】它亮了一百年吗？\n"
                               "【男】整整一百零三年，从来没有熄灭过。\n"
                               "【女】那守塔的人一定很孤独。\n"
                               "【男】他说海浪就是他的朋友，每天清晨都会来问好。\n",
                               testing::kLighthouseCovers + "1. 夜晚的灯塔\n"
                                                            "2. 守望者点亮灯火\n");

class PipelineFull : public testing::PipelineTopic {
protected:
  void SetUp() override {
    prepare(kScript, {{"VOLC_TTS_APP_KEY", "demo-app"},
                      {"VOLC_TTS_ACCESS_KEY", "demo-access"},
                      {"VOLC_TTS_ACTION", "3"},
                      {"VOLC_TTS_RANDOM_ORDER", "false"},
                      {"DEEPSEEK_API_KEY", ""},
                      {"ARK_API_KEY", "ark-integration-key"},
                      {"IMAGE_PROVIDER", "ark"},
                      {"COVER_DURATION", "2"}});
  }
};

TEST_F(PipelineFull, AScriptBecomesAFinishedVideo) {
  const auto finished = run_steps({"full"});
  ASSERT_EQ(finished.status, 0) << finished.output;
  for (const char* stage :
       {"[audio] 阶段完成", "[subtitles] 阶段完成", "[images] 阶段完成", "[covers] 阶段完成",
        "[video] 阶段开始 · 合成横屏视频 (1920x1080) ...", "[video] 阶段完成"})
    EXPECT_THAT(finished.output, HasSubstr(stage));
  for (const char* file :
       {"images/s_00.png", "images/s_01.png", "images/s_02.png", "发布/4比3横屏封面.png",
        "发布/3比4竖屏封面.png", "发布/16比9横屏封面.png"})
    EXPECT_TRUE(fs::exists(topic_dir() / file)) << file;

  // The release title with the channel's tags names the video.
  const fs::path video =
      topic_dir() / "发布/一座灯塔和它的守望者 #灯塔 #人物故事 #历史 #知识分享 #双人播客.mp4";
  ASSERT_TRUE(fs::exists(video)) << finished.output;
  EXPECT_EQ(testing::probe_stream(video, "v:0", "stream=codec_name,width,height,r_frame_rate"),
            "h264\n1920\n1080\n30/1");
  EXPECT_EQ(testing::probe_stream(video, "a:0", "stream=codec_name"), "aac");

  // The video lasts as long as its timeline, which ends with the audio.
  const auto timeline = json_file::read(topic_dir() / "audio/scene_timeline.json");
  ASSERT_TRUE(timeline && timeline->contains("audio_duration_ms")) << finished.output;
  const double timeline_seconds = (*timeline)["audio_duration_ms"].get<double>() / 1000.0;
  EXPECT_EQ((*timeline)["cover_duration_ms"], 2000);
  EXPECT_THAT(finished.output,
              HasSubstr("时间轴(来自 scene_timeline.json): 封面 2.0s / 场景 2 张"));
  EXPECT_NEAR(std::stod(testing::probe_stream(video, "v:0", "stream=duration")), timeline_seconds,
              1.0 / 30 + 1e-6);

  // A subtitle is on screen in the middle of its cue.
  const auto cues = storage::load_subtitle_cues(topic_dir() / "audio/subtitles.srt");
  ASSERT_FALSE(cues.empty());
  const auto& cue = cues[cues.size() / 2];
  EXPECT_GT(testing::white_pixels_in_subtitle_band(
                testing::grab_frame(video, (cue.start_ms + cue.end_ms) / 2000.0, home_.path())),
            200);

  // Script-direct speech: the images were asked for while the podcast was being voiced.
  const auto images = sim_.requests_of("ark_images");
  const auto podcast = sim_.requests_of("podcast");
  ASSERT_FALSE(images.empty());
  ASSERT_EQ(podcast.size(), 1u);
  EXPECT_LT(images.front()["time"].get<double>(), podcast.front()["finished_at"].get<double>());

  // Everything is up to date: a second run sends nothing and keeps the video.
  const auto sent = sim_.requests().size();
  const auto video_time = fs::last_write_time(video);
  const auto again = run_steps({"full"});
  ASSERT_EQ(again.status, 0) << again.output;
  EXPECT_THAT(again.output, HasSubstr("视频已存在且新于全部源文件，跳过"));
  EXPECT_EQ(fs::last_write_time(video), video_time);
  EXPECT_EQ(sim_.requests().size(), sent);
}

} // namespace
} // namespace tellvane
