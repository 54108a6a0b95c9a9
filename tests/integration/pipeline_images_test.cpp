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
