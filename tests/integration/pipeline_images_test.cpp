// The images and covers steps of the pipeline child, against the simulated Ark service.

#include "integration/pipeline_topic.h"
#include "support/files.h"
#include "support/process.h"

#include <gtest/gtest.h>

namespace tellvane {
namespace {

namespace fs = std::filesystem;

const std::string kScript = testing::lighthouse_script("【男】今天我们聊一座海边的灯塔。\n"
                                                       "【女】它亮了一百年吗？\n",
                                                       "### 横屏封面图\n"
                                                       "海边灯塔，夜色，标题「灯塔守望者」\n"
                                                       "### 竖屏封面图\n"
                                                       "灯塔特写，竖版，标题「灯塔守望者」\n"
                                                       "### 场景图\n"
                                                       "1. 夜晚的灯塔\n"
                                                       "2. 守望者点亮灯火\n"
                                                       "3. 清晨的海面\n");

std::pair<int, int> dimensions(const fs::path& image) {
  auto probe = run_capture({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                            "stream=width,height", "-of", "csv=p=0:s=x", image.string()});
  if (probe.exit_code != 0) return {0, 0};
  const auto x = probe.out.find('x');
  return {std::stoi(probe.out.substr(0, x)), std::stoi(probe.out.substr(x + 1))};
}

class PipelineImages : public testing::PipelineTopic {
protected:
  void SetUp() override {
    prepare(kScript, {{"ARK_API_KEY", "ark-integration-key"}, {"IMAGE_PROVIDER", "ark"}});
  }
  testing::Finished run() { return run_steps({"images", "covers"}); }
};

TEST_F(PipelineImages, WritesSceneImagesTheOpeningImageAndTheReleaseCovers) {
  auto first = run();
  ASSERT_EQ(first.status, 0) << first.output;
  for (const char* scene : {"images/s_01.png", "images/s_02.png", "images/s_03.png",
                            "images/s_00.png", "发布/16比9横屏封面.png"})
    EXPECT_EQ(dimensions(topic_dir() / scene), std::make_pair(2560, 1440)) << scene;
  EXPECT_EQ(dimensions(topic_dir() / "发布/4比3横屏封面.png"), std::make_pair(2304, 1728));
  EXPECT_EQ(dimensions(topic_dir() / "发布/3比4竖屏封面.png"), std::make_pair(1728, 2304));
  EXPECT_EQ(files::read_text(topic_dir() / "images/s_02.md"),
            "# s_02.png 生图提示词\n\n守望者点亮灯火\n");
  EXPECT_NE(first.output.find("[images] 阶段完成"), std::string::npos);
  EXPECT_NE(first.output.find("[covers] 阶段完成"), std::string::npos);
  EXPECT_EQ(sim_.requests_of("ark_images").size(), 6u);

  // Everything exists: a second run asks the service for nothing.
  auto second = run();
  ASSERT_EQ(second.status, 0) << second.output;
  EXPECT_EQ(sim_.requests_of("ark_images").size(), 6u) << second.output;
}

TEST_F(PipelineImages, AFailedSceneEndsTheRunWithStatusTwo) {
  sim_.add_fault({{"service", "ark_images"},
                  {"kind", "image_error"},
                  {"status", 400},
                  {"code", "InvalidParameter"},
                  {"prompt_contains", "清晨的海面"}});
  auto finished = run();
  EXPECT_EQ(finished.status, 2) << finished.output;
  EXPECT_NE(finished.output.find("[images] ⛔ 共 1 张场景图生成失败，"), std::string::npos);
  EXPECT_FALSE(fs::exists(topic_dir() / "images/s_03.png"));
  EXPECT_TRUE(fs::exists(topic_dir() / "images/s_02.png"));
}

} // namespace
} // namespace tellvane

namespace tellvane {
namespace {

// The two GPT-Image-2 services through the pipeline child: the pictures they draw, and the
// account problems that must end the run instead of leaving a video with holes.
struct GptService {
  const char* name;
  std::vector<std::pair<std::string, std::string>> settings;
  const char* generation_service; // the simulator's service that is billed per picture
  Json account_fault;             // the account problem that ends the run
  const char* account_words;      // what the creator is told
};

class PipelineGptImages : public testing::PipelineTopic,
                          public ::testing::WithParamInterface<GptService> {
protected:
  void SetUp() override {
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
  EXPECT_GE(sim_.requests_of(GetParam().generation_service).size(), 3u);
  EXPECT_TRUE(sim_.requests_of("ark_images").empty()) << finished.output;
}

TEST_P(PipelineGptImages, AnAccountProblemEndsTheRunWithStatusTwo) {
  sim_.add_fault(GetParam().account_fault);
  auto finished = run_steps({"images"});
  EXPECT_EQ(finished.status, 2) << finished.output;
  EXPECT_NE(finished.output.find(GetParam().account_words), std::string::npos) << finished.output;
  EXPECT_TRUE(sim_.requests_of("ark_images").empty());
}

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
