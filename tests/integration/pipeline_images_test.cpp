// The images and covers steps of the pipeline child, against the simulated Ark service.

#include "common/child.h"
#include "common/cloudsim.h"
#include "common/temp_dir.h"
#include "support/files.h"
#include "support/process.h"

#include <gtest/gtest.h>

namespace tellvane {
namespace {

namespace fs = std::filesystem;

const char* const kScript = R"(# 灯塔守望者

## Meta
- 时长: 1分钟
- 推荐发布标题: 一座灯塔和它的守望者

## 对话脚本
【男】今天我们聊一座海边的灯塔。
【女】它亮了一百年吗？

## 图片提示词
### 横屏封面图
海边灯塔，夜色，标题「灯塔守望者」
### 竖屏封面图
灯塔特写，竖版，标题「灯塔守望者」
### 场景图
1. 夜晚的灯塔
2. 守望者点亮灯火
3. 清晨的海面
)";

std::pair<int, int> dimensions(const fs::path& image) {
  auto probe = run_capture({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                            "stream=width,height", "-of", "csv=p=0:s=x", image.string()});
  if (probe.exit_code != 0) return {0, 0};
  const auto x = probe.out.find('x');
  return {std::stoi(probe.out.substr(0, x)), std::stoi(probe.out.substr(x + 1))};
}

class PipelineImages : public ::testing::Test {
protected:
  void SetUp() override {
    fs::copy(fs::path(TELLVANE_SOURCE_ROOT) / "installer/模板文件", home_ / "模板文件",
             fs::copy_options::recursive);
    testing::write_file(topic_dir() / "content.md", kScript);
    env_ = {{"VIDEO_MAKER_HOME", home_.path().string()},
            {"ARK_API_KEY", "ark-integration-key"},
            {"IMAGE_PROVIDER", "ark"}};
    for (const auto& [name, value] : sim_.variables()) env_.push_back({name, value});
  }
  fs::path topic_dir() const { return home_ / "产物/双人讲故事/灯塔"; }
  testing::Finished run() {
    return testing::run_to_end({"--run-pipeline", "灯塔", "--template", "双人讲故事", "--steps",
                                "images", "covers"},
                               env_);
  }

  testing::TempDir home_;
  testing::CloudSim sim_;
  std::vector<std::pair<std::string, std::string>> env_;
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
  sim_.add_fault({{"service", "ark_images"}, {"kind", "image_error"}, {"status", 400},
                  {"code", "InvalidParameter"}, {"prompt_contains", "清晨的海面"}});
  auto finished = run();
  EXPECT_EQ(finished.status, 2) << finished.output;
  EXPECT_NE(finished.output.find("[images] ⛔ 共 1 张场景图生成失败，"), std::string::npos);
  EXPECT_FALSE(fs::exists(topic_dir() / "images/s_03.png"));
  EXPECT_TRUE(fs::exists(topic_dir() / "images/s_02.png"));
}

} // namespace
} // namespace tellvane
