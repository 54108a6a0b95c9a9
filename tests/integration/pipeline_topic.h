#pragma once

// A user home with the built-in channels and one topic "灯塔" of the channel 双人讲故事, pointed at
// the cloud simulator; the pipeline child runs in it the way the workbench starts it.

#include "common/child.h"
#include "common/cloudsim.h"
#include "common/temp_dir.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

namespace tellvane::testing {

// The topic's content.md: its title and Meta, then `dialogue` (lines of 【男】/【女】) and the
// image prompts section holding `image_prompts`.
inline std::string lighthouse_script(const std::string& dialogue,
                                     const std::string& image_prompts) {
  return "# 灯塔守望者\n\n## Meta\n- 时长: 1分钟\n- 推荐发布标题: 一座灯塔和它的守望者\n\n"
         "## 对话脚本\n" +
         dialogue + "\n## 图片提示词\n" + image_prompts;
}

// The two cover prompts and the heading of the scene prompts that follow them.
inline const std::string kLighthouseCovers = "### 横屏封面图\n"
                                             "海边灯塔，夜色，标题「灯塔守望者」\n"
                                             "### 竖屏封面图\n"
                                             "灯塔特写，竖版，标题「灯塔守望者」\n"
                                             "### 场景图\n";

class PipelineTopic : public ::testing::Test {
protected:
  // Writes the script and the settings the run needs (keys, modes) beside the simulator's
  // addresses.
  void prepare(const std::string& script,
               const std::vector<std::pair<std::string, std::string>>& settings) {
    std::filesystem::copy(std::filesystem::path(TELLVANE_SOURCE_ROOT) / "installer/模板文件",
                          home_ / "模板文件", std::filesystem::copy_options::recursive);
    write_file(topic_dir() / "content.md", script);
    env_ = {{"VIDEO_MAKER_HOME", home_.path().string()}};
    env_.insert(env_.end(), settings.begin(), settings.end());
    for (const auto& [name, value] : sim_.variables())
      env_.push_back({name, value});
  }
  std::filesystem::path topic_dir() const { return home_ / "产物/双人讲故事/灯塔"; }
  Finished run_steps(const std::vector<std::string>& steps) {
    std::vector<std::string> args{"--run-pipeline", "灯塔", "--template", "双人讲故事", "--steps"};
    args.insert(args.end(), steps.begin(), steps.end());
    return run_to_end(args, env_);
  }

  TempDir home_;
  CloudSim sim_;
  std::vector<std::pair<std::string, std::string>> env_;
};

} // namespace tellvane::testing
