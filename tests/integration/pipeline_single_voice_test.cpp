// A single-voice channel's audio step in the pipeline child, against the cloud simulator: the
// script's instructions reach the streaming service and a lost stream costs one request again,
// not the audio already made.

#include "common/video_probe.h"
#include "integration/pipeline_topic.h"
#include "support/json_file.h"
#include "support/process.h"
#include "support/regex.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tellvane {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

const std::string kScript = testing::lighthouse_script("【男】今天我们聊一座海边的灯塔。\n"
                                                       "【男】[#激动地] 它整整亮了一百零三年！\n"
                                                       "【男】从来没有熄灭过。\n",
                                                       "### 横屏封面图\n"
                                                       "海边灯塔，夜色\n"
                                                       "### 场景图\n"
                                                       "1. 夜晚的灯塔\n");

class PipelineSingleVoice : public testing::PipelineTopic {
protected:
  void SetUp() override {
    prepare(kScript, {{"VOLC_TTS_APP_KEY", "demo-app"},
                      {"VOLC_TTS_ACCESS_KEY", "demo-access"},
                      {"DEEPSEEK_API_KEY", ""},
                      {"ARK_API_KEY", "ark-integration-key"},
                      {"IMAGE_PROVIDER", "ark"},
                      {"COVER_DURATION", "2"}});
    // The built-in two-voice channel, turned into a single-voice one with an instruction.
    const fs::path manifest = home_ / "模板文件/双人讲故事/manifest.json";
    // `value()` throws if the manifest cannot be read, which fails SetUp.
    Json channel = json_file::read(manifest).value();
    // Single voice with the instruction engine makes the audio step stream each line separately,
    // with its instruction.
    channel["voice_mode"] = "single";
    channel["tts_engine"] = "seedtts";
    channel["tts_speaker_1"] = "zh_female_vv_uranus_bigtts";
    channel["tts_voice_instruction"] = "平静地讲述";
    json_file::write(manifest, channel);
  }
};

TEST_F(PipelineSingleVoice, AudioStepVoicesTheScriptAndRetriesOnlyTheLostRequest) {
  // The second request is dropped after its first chunk, so only that line must be voiced again.
  sim_.add_fault(
      Json{{"service", "seedtts"}, {"kind", "drop"}, {"request", 2}, {"after_chunks", 1}});
  const auto run = run_steps({"audio"});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_THAT(
      run.output,
      HasSubstr("频道「双人讲故事」启用语音指令配音（seed-tts-2.0 单人），指令来源=频道默认"));
  EXPECT_THAT(run.output, HasSubstr("  第 2/3 段配音中断，正在重试 (1/2)..."));
  // The retry also counts against a shared budget of paid retries, 1 of 4.
  EXPECT_THAT(run.output, HasSubstr("  [retry] 全局付费重试 1/4 · 语音指令配音"));
  EXPECT_THAT(run.output, HasSubstr("[audio] 阶段完成"));

  std::vector<std::string> texts;
  std::vector<std::string> instructions;
  double kept_ms = 0;
  // Each connection's instruction sits in the first frame's `req_params.additions`, a JSON string
  // parsed here. Only finished connections add their audio length to `kept_ms`.
  for (const auto& connection : sim_.requests_of("seedtts")) {
    texts.push_back(connection.value("text", ""));
    const Json request = connection["frames"][0]["payload"];
    const auto additions =
        json_file::parse(request["req_params"]["additions"].get<std::string>()).value_or(Json());
    instructions.push_back(additions["context_texts"][0]);
    if (connection.value("outcome", "") == "finished")
      kept_ms += connection["audio_ms"].get<double>();
  }
  // Four connections for three lines: the dropped second line is sent again, and the others are
  // not.
  EXPECT_EQ(texts, (std::vector<std::string>{"今天我们聊一座海边的灯塔。", "它整整亮了一百零三年！",
                                             "它整整亮了一百零三年！", "从来没有熄灭过。"}));
  EXPECT_EQ(instructions,
            (std::vector<std::string>{"平静地讲述", "激动地", "激动地", "平静地讲述"}));

  const fs::path audio = topic_dir() / "audio/podcast.mp3";
  // Decoding to the null muxer needs no output file. The 120-second limit bounds the wait.
  const auto decode =
      run_capture({"ffmpeg", "-nostdin", "-hide_banner", "-i", audio.string(), "-f", "null", "-"},
                  std::chrono::seconds(120));
  ASSERT_EQ(decode.exit_code, 0) << decode.err;
  double seconds = 0;
  // ffmpeg reports `time=` repeatedly, and the last match is the full decoded length. For example,
  // `00:00:02.40` gives 0*3600 + 0*60 + 2.40 = 2.4 s.
  for (const auto& m : Regex(R"(time=(\d+):(\d+):(\d+(?:\.\d+)?))").find_all(decode.err))
    seconds = std::stoi(m.group(1)) * 3600.0 + std::stoi(m.group(2)) * 60.0 + std::stod(m.group(3));
  EXPECT_GT(kept_ms, 2000.0);
  // The file's length is within 0.25 s of the finished connections' audio, so the partial audio
  // from the drop is not kept.
  EXPECT_NEAR(seconds, kept_ms / 1000.0, 0.25);
}

// Two pipeline processes that voice at the same time: the service sees all requests of one
// topic before any of the other's.
TEST_F(PipelineSingleVoice, TwoPipelinesTakeTurnsOnTheMachineLock) {
  // A second topic in the same channel, so both runs use the same voice settings.
  testing::write_file(home_ / "产物/双人讲故事/海港/content.md",
                      testing::lighthouse_script("【男】海港的清晨总是很热闹。\n"
                                                 "【男】[#轻快地] 渔船一艘接一艘地回来了！\n"
                                                 "【男】码头上满是鱼的味道。\n",
                                                 "### 场景图\n1. 清晨的海港\n"));
  auto args = [](const char* topic) {
    return std::vector<std::string>{"--run-pipeline", topic,     "--template",
                                    "双人讲故事",     "--steps", "audio"};
  };
  // Both children start before either is waited on, so their audio steps overlap.
  testing::ChildRun lighthouse(args("灯塔"), env_);
  testing::ChildRun harbour(args("海港"), env_);
  ASSERT_EQ(lighthouse.wait(), 0) << lighthouse.output();
  ASSERT_EQ(harbour.wait(), 0) << harbour.output();

  std::string order;
  // Lines containing 灯塔, 一百零三年 or 熄灭 come from the lighthouse script; every other line comes from
  // the harbour script.
  for (const auto& connection : sim_.requests_of("seedtts"))
    order += connection.value("text", "").find("灯塔") != std::string::npos ||
                     connection.value("text", "").find("一百零三年") != std::string::npos ||
                     connection.value("text", "").find("熄灭") != std::string::npos
                 ? 'L'
                 : 'H';
  // Three lines each; the lock allows only one topic's block at a time, never an interleaving.
  EXPECT_TRUE(order == "LLLHHH" || order == "HHHLLL") << order;
}

TEST_F(PipelineSingleVoice, AFullRunMakesTheVideoFromTheSingleVoice) {
  const auto finished = run_steps({"full"});
  ASSERT_EQ(finished.status, 0) << finished.output;
  for (const char* stage : {"[audio] 阶段完成", "[subtitles] 阶段完成", "[images] 阶段完成",
                            "[covers] 阶段完成", "[video] 阶段完成"})
    EXPECT_THAT(finished.output, HasSubstr(stage));
  // One streaming request per line, and the two-voice podcast service is never used.
  EXPECT_EQ(sim_.requests_of("seedtts").size(), 3u);
  EXPECT_TRUE(sim_.requests_of("podcast").empty());

  const fs::path video =
      topic_dir() / "发布/一座灯塔和它的守望者 #灯塔 #人物故事 #历史 #知识分享 #双人播客.mp4";
  ASSERT_TRUE(fs::exists(video)) << finished.output;
  EXPECT_EQ(testing::probe_stream(video, "a:0", "stream=codec_name"), "aac");
  // Every voiced second is in the video.
  const auto audio_seconds =
      std::stod(testing::probe_stream(topic_dir() / "audio/podcast.mp3", "a:0", "stream=duration"));
  EXPECT_GT(audio_seconds, 2.0);
  // The video may end up to 0.1 s short of the voice but no more.
  EXPECT_GE(std::stod(testing::probe_stream(video, "v:0", "stream=duration")), audio_seconds - 0.1);
}

} // namespace
} // namespace tellvane
