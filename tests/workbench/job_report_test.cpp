// What a batch report takes from a finished job's log: the first line that says why it failed,
// the advice printed under a stop, and the paid retries the run used.

#include "workbench/jobs/job_report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tellvane::workbench {
namespace {

using ::testing::HasSubstr;

struct LogCase {
  const char* name;
  std::string log;
  std::string error;     // exactly
  std::string hint_part; // a part of the hint; empty: no hint
  int retries;
};

TEST(JobReport, TheFirstReasonItsAdviceAndThePaidRetries) {
  const LogCase cases[] = {
      {"the command line echoed first is not the run's output",
       "$ tellvane --run-pipeline ⛔运行失败: [retry] 全局付费重试 --template 频道 --steps full\n"
       "[audio] 阶段完成\n",
       "", "", 0},
      {"a clean run", "[audio] 阶段开始 · 生成播客音频 ...\n[audio] 阶段完成\n", "", "", 0},
      {"retries counted, with and without labels",
       "  [retry] 全局付费重试 1/4 · 豆包配音\r\n  [retry] 全局付费重试 2/4\n[video] 阶段完成\n",
       "", "", 2},
      {"the pipeline's own failure line, not the exit status after it",
       "[audio] 阶段开始\n运行失败: 语音服务拒绝连接\nprocess exited with code 1\n",
       "语音服务拒绝连接", "日志", 0},
      {"a stop with its advice underneath",
       "  [retry] 全局付费重试 4/4 · 豆包配音\n\n[retry-budget] ⛔ "
       "本次生产已用尽付费自动重试次数（4/4）。\n  请检查网络或配置后再试\nprocess exited with "
       "code 2\n",
       "[retry-budget] ⛔ 本次生产已用尽付费自动重试次数（4/4）。", "请检查网络或配置后再试", 1},
      {"a background step's failure comes first",
       "[images] 阶段失败 · ImageServiceError: 场景图 2 生成失败\n运行失败: 场景图生成失败\n",
       "[images] 阶段失败 · ImageServiceError: 场景图 2 生成失败", "场景图", 0},
      {"the runner's failure keeps only its reason",
       "job failed: internal: 无法创建任务线程：资源不足\n", "无法创建任务线程：资源不足", "日志",
       0},
      {"only an exit status", "[audio] 阶段开始\nprocess exited with code 137\n",
       "制作进程异常退出（退出码 137），详情见完整日志", "日志", 0},
      {"busy image slots", "[images] ⛔ 并发受限，任务终止：图片生成全局槽位已满（2 路并发上限）\n",
       "[images] ⛔ 并发受限，任务终止：图片生成全局槽位已满（2 路并发上限）", "名额", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto summary = summarize_job_log(c.log);
    EXPECT_EQ(summary.error, c.error);
    if (c.hint_part.empty())
      EXPECT_EQ(summary.hint, "");
    else
      EXPECT_THAT(summary.hint, HasSubstr(c.hint_part));
    EXPECT_EQ(summary.retries, c.retries);
  }
}

} // namespace
} // namespace tellvane::workbench
