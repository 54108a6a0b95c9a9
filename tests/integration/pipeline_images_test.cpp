// The images and covers steps of the pipeline child, and whole productions with each image
// service, against the simulator.

#include "common/video_probe.h"
#include "integration/pipeline_topic.h"
#include "production/media_tools.h"
#include "support/files.h"
#include "support/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tellvane {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;

// Three scene prompts after the shared cover prompts; the failure test targets the third.
const std::string kScript =
    testing::lighthouse_script("【男】今天我们聊一座海边的灯塔。\n"
                               "【女】它亮了一百年吗？\n",
                               testing::kLighthouseCovers + "1. 夜晚的灯塔\n"
                                                            "2. 守望者点亮灯火\n"
                                                            "3. 清晨的海面\n");

// Asks ffprobe for `WIDTHxHEIGHT` of the first video stream. A failed probe gives {0, 0}, so the
// size comparisons fail and print readable values.
std::pair<int, int> dimensions(const fs::path& image) {
  auto probe = run_capture({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                            "stream=width,height", "-of", "csv=p=0:s=x", image.string()});
  if (probe.exit_code != 0) return {0, 0};
  const auto x = probe.out.find('x');
  return {std::stoi(probe.out.substr(0, x)), std::stoi(probe.out.substr(x + 1))};
}

// The images service is set alone; no voice or chat settings are needed.
class PipelineImages : public testing::PipelineTopic {
protected:
  void SetUp() override {
    prepare(kScript, {{"ARK_API_KEY", "ark-integration-key"}, {"IMAGE_PROVIDER", "ark"}});
  }
  // Covers run after images in one child.
  testing::Finished run() { return run_steps({"images", "covers"}); }
};

// `s_00` is the opening image and shares the scenes' 2560x1440 size with the 16:9 cover. The 4:3
// and 3:4 covers are the same two numbers swapped.
TEST_F(PipelineImages, WritesSceneImagesTheOpeningImageAndTheReleaseCovers) {
  auto first = run();
  ASSERT_EQ(first.status, 0) << first.output;
  for (const char* scene : {"images/s_01.png", "images/s_02.png", "images/s_03.png",
                            "images/s_00.png", "发布/16比9横屏封面.png"})
    EXPECT_EQ(dimensions(topic_dir() / scene), std::make_pair(2560, 1440)) << scene;
  EXPECT_EQ(dimensions(topic_dir() / "发布/4比3横屏封面.png"), std::make_pair(2304, 1728));
  EXPECT_EQ(dimensions(topic_dir() / "发布/3比4竖屏封面.png"), std::make_pair(1728, 2304));
  // Each scene keeps its prompt beside it as a small Markdown file.
  EXPECT_EQ(files::read_text(topic_dir() / "images/s_02.md"),
            "# s_02.png 生图提示词\n\n守望者点亮灯火\n");
  EXPECT_NE(first.output.find("[images] 阶段完成"), std::string::npos);
  EXPECT_NE(first.output.find("[covers] 阶段完成"), std::string::npos);
  // Six requests, which is fewer than the seven image files checked above.
  EXPECT_EQ(sim_.requests_of("ark_images").size(), 6u);

  // Everything exists: a second run asks the service for nothing.
  auto second = run();
  ASSERT_EQ(second.status, 0) << second.output;
  // All seven files exist, so the service gets no new request.
  EXPECT_EQ(sim_.requests_of("ark_images").size(), 6u) << second.output;
}

// The fault fails only the request for scene 3.
TEST_F(PipelineImages, AFailedSceneEndsTheRunWithStatusTwo) {
  sim_.add_fault({{"service", "ark_images"},
                  {"kind", "image_error"},
                  {"status", 400},
                  {"code", "InvalidParameter"},
                  {"prompt_contains", "清晨的海面"}});
  // Scene images must all exist for a video, so one failure gives status 2.
  auto finished = run();
  EXPECT_EQ(finished.status, 2) << finished.output;
  EXPECT_NE(finished.output.find("[images] ⛔ 共 1 张场景图生成失败，"), std::string::npos);
  EXPECT_FALSE(fs::exists(topic_dir() / "images/s_03.png"));
  // Scene 2 was still written, so the other scenes finish despite the failure.
  EXPECT_TRUE(fs::exists(topic_dir() / "images/s_02.png"));
}

} // namespace
} // namespace tellvane

namespace tellvane {
namespace {

// The two GPT-Image-2 services through the pipeline child: the pictures they draw, the video
// made from them, and the account problems that must end the run instead of leaving a video with
// holes.
struct GptService {
  // Used as the suffix of each test's name.
  const char* name;
  // Environment settings that select and configure the service.
  std::vector<std::pair<std::string, std::string>> settings;
  const char* generation_service; // the simulator's service that is billed per picture
  Json account_fault;             // the account problem that ends the run
  const char* account_words;      // what the creator is told
};

// One run of each test per service given to INSTANTIATE below.
class PipelineGptImages : public testing::PipelineTopic,
                          public ::testing::WithParamInterface<GptService> {
protected:
  void SetUp() override {
    // The `ark` key is set too, so the checks that `ark_images` gets nothing show that provider
    // choice alone decides.
    auto settings = GetParam().settings;
    settings.emplace_back("ARK_API_KEY", "ark-integration-key");
    prepare(kScript, settings);
  }
};

TEST_P(PipelineGptImages, DrawsTheScenesAndCoversWithoutArk) {
  auto finished = run_steps({"images", "covers"});
  ASSERT_EQ(finished.status, 0) << finished.output;
  for (const char* scene : {"images/s_01.png", "images/s_02.png", "images/s_03.png"})
    EXPECT_EQ(dimensions(topic_dir() / scene), std::make_pair(1536, 864)) << scene;
  for (const char* cover : {"发布/4比3横屏封面.png", "发布/3比4竖屏封面.png"})
    EXPECT_TRUE(fs::exists(topic_dir() / cover)) << cover;
  EXPECT_EQ(files::read_text(topic_dir() / "images/s_02.md"),
            "# s_02.png 生图提示词\n\n守望者点亮灯火\n");
  // At least one request per scene; covers may add more.
  EXPECT_GE(sim_.requests_of(GetParam().generation_service).size(), 3u);
  EXPECT_TRUE(sim_.requests_of("ark_images").empty()) << finished.output;
}

// The whole production with the service's 16:9 pictures, which are smaller than Ark's and must
// still fill the 1920x1080 frame for as long as the voice lasts.
TEST_P(PipelineGptImages, AFullProductionMakesTheVideoFromTheServicesPictures) {
  // Voice settings are added for the full run; the cover duration is set to two seconds.
  env_.insert(env_.end(), {{"VOLC_TTS_APP_KEY", "demo-app"},
                           {"VOLC_TTS_ACCESS_KEY", "demo-access"},
                           {"VOLC_TTS_ACTION", "3"},
                           {"VOLC_TTS_RANDOM_ORDER", "false"},
                           {"DEEPSEEK_API_KEY", ""},
                           {"COVER_DURATION", "2"}});
  const auto finished = run_steps({"full"});
  ASSERT_EQ(finished.status, 0) << finished.output;
  EXPECT_NE(finished.output.find("[video] 阶段完成"), std::string::npos) << finished.output;

  const fs::path video =
      topic_dir() / "发布/一座灯塔和它的守望者 #灯塔 #人物故事 #历史 #知识分享 #双人播客.mp4";
  ASSERT_TRUE(fs::exists(video)) << finished.output;
  EXPECT_EQ(testing::probe_stream(video, "v:0", "stream=width,height"), "1920\n1080");
  const auto audio_seconds =
      production::media::audio_duration_seconds(topic_dir() / "audio/podcast.mp3");
  // An empty optional means the podcast could not be measured.
  ASSERT_TRUE(audio_seconds);
  EXPECT_GT(*audio_seconds, 1.0);
  // The video matches the voice to within a tenth of a second, so the smaller pictures still fill
  // the whole length.
  EXPECT_NEAR(std::stod(testing::probe_stream(video, "v:0", "stream=duration")), *audio_seconds,
              0.1);

  // Every scene was drawn by the chosen service, none by Ark.
  std::vector<std::string> prompts;
  // Requests without an object body carry no prompt and are skipped.
  for (const auto& request : sim_.requests_of(GetParam().generation_service))
    if (request["body"].is_object()) prompts.push_back(request["body"].value("prompt", ""));
  for (const char* scene : {"夜晚的灯塔", "守望者点亮灯火", "清晨的海面"})
    EXPECT_THAT(prompts, Contains(HasSubstr(scene))) << scene;
  for (const char* scene : {"images/s_01.png", "images/s_02.png", "images/s_03.png"})
    EXPECT_EQ(dimensions(topic_dir() / scene), std::make_pair(1536, 864)) << scene;
  EXPECT_TRUE(sim_.requests_of("ark_images").empty()) << finished.output;
}

TEST_P(PipelineGptImages, AnAccountProblemEndsTheRunWithStatusTwo) {
  // The fault comes from the parameter, so each service gets its own account problem.
  sim_.add_fault(GetParam().account_fault);
  auto finished = run_steps({"images"});
  EXPECT_EQ(finished.status, 2) << finished.output;
  // The creator is told the service's own message, and nothing falls back to `ark`.
  EXPECT_NE(finished.output.find(GetParam().account_words), std::string::npos) << finished.output;
  EXPECT_TRUE(sim_.requests_of("ark_images").empty());
}

// Test names take the service's `name`, so a failure shows which service broke.
INSTANTIATE_TEST_SUITE_P(
    Services, PipelineGptImages,
    ::testing::Values(
        GptService{"apiyi",
                   {{"IMAGE_PROVIDER", "apiyi"},
                    {"APIYI_API_KEY", "apiyi-integration-key"},
                    {"APIYI_IMAGE_MODEL", "gpt-image-2-all"}},
                   "apiyi_images",
                   {{"service", "apiyi_images"}, {"kind", "apiyi_quota"}, {"times", 10}},
                   "API易账户余额不足，已终止流水线。"},
        GptService{"shengsuanyun",
                   {{"IMAGE_PROVIDER", "shengsuanyun"}, {"SSY_API_KEY", "ssy-integration-key"}},
                   "ssy_submit",
                   {{"service", "ssy_submit"}, {"kind", "ssy_task"}, {"cost", 2.5}},
                   "费用过高，请发日志给岚舟排查："}),
    [](const ::testing::TestParamInfo<GptService>& info) { return std::string(info.param.name); });

} // namespace
} // namespace tellvane
