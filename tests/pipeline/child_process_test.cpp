// The pipeline child as the workbench starts it: the real executable in child mode with the
// production wiring, reporting on its own standard output and error.

#include "common/temp_dir.h"
#include "support/process.h"
#include "support/text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tellvane::pipeline {
namespace {

namespace fs = std::filesystem;
using tellvane::testing::TempDir;
using tellvane::testing::write_file;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class PipelineChild : public ::testing::Test {
protected:
  void SetUp() override {
    write_file(home_ / ".env", "VOLC_TTS_ACTION=0\nDEFAULT_TEMPLATE=频道\n");
    tellvane::testing::make_channel(home_ / "模板文件", "频道",
                                    R"({"release_tags": "#t", "brand_name": "青简"})");
  }
  fs::path topic_root() const { return home_.path() / "产物/频道/主题"; }

  RunResult run(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {TELLVANE_EXECUTABLE, "--run-pipeline"};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions options;
    options.stdout_mode = ProcessOptions::Stream::pipe;
    options.stderr_mode = ProcessOptions::Stream::pipe;
    options.env_extra = {{"VIDEO_MAKER_HOME", home_.path().string()}};
    options.cwd = home_.path();
    return run_capture(argv, std::chrono::seconds(120), options);
  }

  TempDir home_;
};

TEST_F(PipelineChild, AScriptWithoutDialogueEndsWithStatusOne) {
  write_file(topic_root() / "content.md", "# 标题\n\n## 图片提示词\n### 场景图\n1. 江边\n");
  const RunResult r = run({"主题", "--template", "频道", "--steps", "audio", "video"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(text::split_lines(r.out), Contains("  对话行数: 0"));
  EXPECT_EQ(r.err, "运行失败: 对话脚本为空，请检查 content.md 格式\n");
}

TEST_F(PipelineChild, AMissingScriptEndsWithStatusOne) {
  const RunResult r = run({"主题", "--template", "频道"});
  EXPECT_EQ(r.exit_code, 1);
  const auto out = text::split_lines(r.out);
  EXPECT_THAT(out, Contains("  青简 · 视频生产流水线"));
  EXPECT_THAT(out, Contains("  步骤: audio, subtitles, images, covers, video"));
  EXPECT_EQ(r.err, "运行失败: 找不到 " + (topic_root() / "content.md").string() +
                       "，请先生成或编辑 content.md\n");
}

TEST_F(PipelineChild, StatusesForTheCommandLine) {
  write_file(topic_root() / "content.md", "# 标题\n\n## 对话脚本\n【男】你好。\n");
  const RunResult unknown = run({"主题", "--steps", "render"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.err, "运行失败: 未知步骤: render\n");

  const RunResult usage = run({"--template", "频道"});
  EXPECT_EQ(usage.exit_code, 2);
  EXPECT_THAT(usage.err, StartsWith("usage: "));
  EXPECT_THAT(usage.err, HasSubstr("error: the following arguments are required: topic_name"));
}

TEST_F(PipelineChild, AFailedStepEndsWithStatusOneAndItsLine) {
  write_file(topic_root() / "content.md", "# 标题\n\n## 对话脚本\n【男】你好。\n");
  // Script writing cannot succeed here: no chat service is configured.
  const RunResult r = run({"主题", "--steps", "content"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, StartsWith("运行失败: "));
}

} // namespace
} // namespace tellvane::pipeline
