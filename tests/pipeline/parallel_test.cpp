// The pipeline's background work: images and covers beside the audio (script-direct speech) or
// covers beside the images (full image concurrency), the shared cancel flag, how failures on
// either side end the run, and the retry budget shared by all threads of a run.

#include "pipeline/driver_fixture.h"
#include "production/retry_budget.h"
#include "support/console.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tellvane::pipeline::testing {
namespace {

using production::try_consume_retry;
using tellvane::testing::Gate;
using tellvane::testing::wait_for_flag;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::vector<std::string> kFull = {"audio", "subtitles", "images", "covers", "video"};
const std::string kBudgetStop = "[retry-budget] ⛔ "
                                "本次生产已用尽付费自动重试次数（4/"
                                "4）。请检查网络或配置后，回到「生产」页再次点击「一键生成」继续。";

class ParallelTest : public PipelineTest {
protected:
  void SetUp() override {
    PipelineTest::SetUp();
    add_channel("脚本直配", R"("brand_name": "直配", "tts_action": 3)");
    write_script(script(), "脚本直配");
    write_script(script());
    steps.timeline_prompts = scene_prompts({1, 2, 3});
  }
  RunOutcome run_script_direct(const std::vector<std::string>& step_names = kFull) {
    return run_steps(step_names, "脚本直配");
  }
};

TEST_F(ParallelTest, ScriptDirectSpeechRunsTheImageStepsInOneTaskBesideTheAudio) {
  Gate audio_started, images_started, subtitles_started;
  bool audio_met_images = false, images_met_audio = false, images_outlived_subtitles_start = false;
  std::string images_thread;
  steps.on_podcast = [&] {
    audio_started.open();
    audio_met_images = images_started.wait();
  };
  steps.on_transcribe = [&] { subtitles_started.open(); };
  steps.on_images = [&](const VideoRunContext&) {
    images_thread = thread_name();
    images_started.open();
    images_met_audio = audio_started.wait();
    // The main flow must not wait for the images before its subtitles step.
    images_outlived_subtitles_start = subtitles_started.wait();
  };

  const RunOutcome r = run_script_direct();
  ASSERT_EQ(r.status, 0) << r.output.err;
  EXPECT_TRUE(audio_met_images);
  EXPECT_TRUE(images_met_audio);
  EXPECT_TRUE(images_outlived_subtitles_start);
  EXPECT_THAT(images_thread, StartsWith("pipeline-images"));
  // One task ran images then covers; the video waited for both.
  EXPECT_LT(steps.index("images"), steps.index("covers"));
  EXPECT_GT(steps.index("video"), steps.index("covers"));
  EXPECT_EQ(steps.count("images"), 1);
  EXPECT_EQ(steps.count("covers"), 1);

  EXPECT_EQ(r.out_count("[parallel] 脚本直配：配音与图片生成同时开始 ..."), 1);
  EXPECT_EQ(r.out_count("  直配 · 视频生产流水线"), 2); // the task runs the driver body too
  EXPECT_EQ(r.out_count("  步骤: images, covers"), 1);
  EXPECT_EQ(r.out_count("  全部完成!"), 1); // but prints no end banner
  EXPECT_EQ(r.output.err, "");
}

TEST_F(ParallelTest, ScriptDirectSpeechWithFullConcurrencyGivesEachImageStepItsOwnTask) {
  steps.full_concurrency = true;
  Gate audio_started, images_started, covers_started;
  bool audio_met = false, images_met = false, covers_met = false;
  std::string covers_thread;
  steps.on_podcast = [&] {
    audio_started.open();
    audio_met = images_started.wait() && covers_started.wait();
  };
  steps.on_images = [&](const VideoRunContext&) {
    images_started.open();
    images_met = covers_started.wait() && audio_started.wait();
  };
  steps.on_covers = [&](const VideoRunContext&) {
    covers_thread = thread_name();
    covers_started.open();
    covers_met = images_started.wait() && audio_started.wait();
  };

  const RunOutcome r = run_script_direct();
  ASSERT_EQ(r.status, 0) << r.output.err;
  EXPECT_TRUE(audio_met);
  EXPECT_TRUE(images_met);
  EXPECT_TRUE(covers_met);
  EXPECT_THAT(covers_thread, StartsWith("pipeline-covers"));
  EXPECT_GT(steps.index("video"), std::max(steps.index("images"), steps.index("covers")));
  EXPECT_EQ(r.out_count("[parallel] 脚本直配：配音与场景图、封面图完全并发 ..."), 1);
  EXPECT_EQ(r.out_count("  直配 · 视频生产流水线"), 3);
  EXPECT_EQ(r.out_count("  步骤: images"), 1);
  EXPECT_EQ(r.out_count("  步骤: covers"), 1);
}

TEST_F(ParallelTest, SummarySpeechWithFullConcurrencyStartsTheCoversAfterTheTimeline) {
  steps.full_concurrency = true;
  int image_calls_before_audio_ended = -1;
  Gate images_started, covers_started;
  bool images_met_covers = false, covers_met_images = false;
  steps.on_podcast = [&] {
    image_calls_before_audio_ended = steps.count("images") + steps.count("covers");
  };
  steps.on_images = [&](const VideoRunContext&) {
    images_started.open();
    images_met_covers = covers_started.wait();
  };
  steps.on_covers = [&](const VideoRunContext&) {
    covers_started.open();
    covers_met_images = images_started.wait();
  };

  const RunOutcome r = run_steps(kFull);
  ASSERT_EQ(r.status, 0) << r.output.err;
  EXPECT_EQ(image_calls_before_audio_ended, 0);
  EXPECT_TRUE(images_met_covers);
  EXPECT_TRUE(covers_met_images);
  EXPECT_LT(steps.index("timeline"), std::min(steps.index("images"), steps.index("covers")));
  EXPECT_GT(steps.index("video"), std::max(steps.index("images"), steps.index("covers")));
  EXPECT_EQ(r.out_count("[parallel] GPT-Image-2 完全并发：场景图与封面图同时生成 ..."), 1);
  EXPECT_FALSE(r.out_has("[parallel] 脚本直配：配音与场景图、封面图完全并发 ..."));
}

TEST_F(ParallelTest, WithoutFullConcurrencySummarySpeechRunsEverythingInTheMainFlow) {
  std::vector<std::string> threads;
  steps.on_images = [&](const VideoRunContext&) { threads.push_back(thread_name()); };
  steps.on_covers = [&](const VideoRunContext&) { threads.push_back(thread_name()); };
  const RunOutcome r = run_steps(kFull);
  ASSERT_EQ(r.status, 0) << r.output.err;
  EXPECT_THAT(steps.events(),
              ElementsAre("podcast", "transcribe", "timeline", "images", "covers", "video"));
  for (const auto& name : threads)
    EXPECT_THAT(name, Not(StartsWith("pipeline-")));
  EXPECT_EQ(r.out_count("  青简 · 视频生产流水线"), 1);
}

// --- failures ---------------------------------------------------------------------------------

TEST_F(ParallelTest, AnOrderlyStopOfTheCoversTaskLetsTheImagesFinishThenEndsWithTwo) {
  steps.full_concurrency = true;
  Gate covers_started;
  bool images_saw_the_failure = false;
  steps.on_covers = [&](const VideoRunContext&) {
    covers_started.open();
    console::print_err("\n[covers] ⛔ 1/3 张封面生成失败：3比4竖屏封面.png");
    throw production::PipelineExit(2);
  };
  steps.on_images = [&](const VideoRunContext&) {
    // Keep working until the covers task's failure has been recorded (it raises the set's flag).
    images_saw_the_failure = covers_started.wait() && wait_for_flag(*steps.seen().covers->cancel);
  };

  const RunOutcome r = run_steps(kFull);
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(images_saw_the_failure);
  EXPECT_TRUE(r.out_has("[images] 阶段完成"));
  EXPECT_EQ(steps.count("video"), 0);
  EXPECT_FALSE(r.out_has("  全部完成!"));
  EXPECT_THAT(r.err_lines(), ElementsAre("", "[covers] ⛔ 1/3 张封面生成失败：3比4竖屏封面.png",
                                         "[covers] 阶段失败 · stopped: 流水线已终止（退出状态 2）",
                                         "[parallel] 后台阶段失败汇总（1 项）：",
                                         "  - covers: stopped: 流水线已终止（退出状态 2）"));
}

TEST_F(ParallelTest, ABackgroundFailureStopsItsSiblingsAndFailsTheRun) {
  steps.full_concurrency = true;
  Gate images_started, covers_started;
  bool covers_saw_cancel = false;
  steps.on_images = [&](const VideoRunContext&) {
    images_started.open();
    covers_started.wait();
    throw Error(ErrorKind::transient, "出图服务超时");
  };
  steps.on_covers = [&](const VideoRunContext& ctx) {
    covers_started.open();
    covers_saw_cancel = ctx.cancel && wait_for_flag(*ctx.cancel);
  };

  const RunOutcome r = run_script_direct();
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(covers_saw_cancel);
  // The main flow was not interrupted; it met the failure when it waited for its tasks.
  EXPECT_THAT(steps.events(), Contains("transcribe"));
  EXPECT_EQ(steps.count("video"), 0);
  EXPECT_THAT(r.err_lines(),
              ElementsAre("[images] 阶段失败 · transient: 出图服务超时",
                          "[parallel] 后台阶段失败汇总（1 项）：",
                          "  - images: transient: 出图服务超时", "运行失败: 出图服务超时"));
}

TEST_F(ParallelTest, AMainFlowFailureCancelsAndAwaitsTheBackgroundWork) {
  Gate images_started;
  bool images_saw_cancel = false;
  steps.on_images = [&](const VideoRunContext& ctx) {
    images_started.open();
    images_saw_cancel = ctx.cancel && wait_for_flag(*ctx.cancel);
  };
  steps.on_podcast = [&] {
    images_started.wait();
    throw Error(ErrorKind::business, "配音服务拒绝了请求：余额不足");
  };

  const RunOutcome r = run_script_direct();
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(images_saw_cancel);
  // The images step was allowed to finish; the task stopped before its covers step, quietly.
  EXPECT_TRUE(r.out_has("[images] 阶段完成"));
  EXPECT_THAT(steps.events(), ::testing::UnorderedElementsAre("images", "podcast"));
  EXPECT_THAT(r.err_lines(), ElementsAre("运行失败: 配音服务拒绝了请求：余额不足"));
}

// --- the retry budget -------------------------------------------------------------------------

TEST_F(ParallelTest, TheFifthPaidRetryStopsTheRunWithStatusTwo) {
  steps.on_podcast = [] {
    for (int i = 0; i < 5; ++i)
      try_consume_retry("豆包配音");
  };
  const RunOutcome r = run_steps(kFull);
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(steps.events(), ElementsAre("podcast"));
  for (int i = 1; i <= 4; ++i)
    EXPECT_EQ(r.out_count(fmt::format("  [retry] 全局付费重试 {}/4 · 豆包配音", i)), 1);
  EXPECT_THAT(r.err_lines(), ElementsAre("", kBudgetStop));
}

TEST_F(ParallelTest, TheBackgroundTasksAndTheMainFlowShareOneBudget) {
  Gate images_spent;
  steps.on_images = [&](const VideoRunContext&) {
    for (int i = 0; i < 3; ++i)
      try_consume_retry("API易生图");
    images_spent.open();
  };
  steps.on_podcast = [&] {
    images_spent.wait();
    try_consume_retry("豆包配音");
    try_consume_retry("豆包配音");
  };
  const RunOutcome r = run_script_direct();
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.out_has("  [retry] 全局付费重试 3/4 · API易生图"));
  EXPECT_TRUE(r.out_has("  [retry] 全局付费重试 4/4 · 豆包配音"));
  EXPECT_EQ(r.err_lines().back(), kBudgetStop);

  // The next run starts with a full budget again.
  steps.on_images = nullptr;
  steps.on_podcast = [] {
    for (int i = 0; i < 4; ++i)
      try_consume_retry("豆包配音");
  };
  EXPECT_EQ(run_script_direct().status, 0);
}

TEST_F(ParallelTest, ABudgetUsedUpInTheBackgroundEndsTheRunWithTwo) {
  steps.on_images = [](const VideoRunContext&) {
    for (int i = 0; i < 5; ++i)
      try_consume_retry("API易生图");
  };
  const RunOutcome r = run_script_direct();
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(steps.count("covers"), 0);
  EXPECT_EQ(steps.count("video"), 0);
  const std::string message = kBudgetStop.substr(std::string("[retry-budget] ⛔ ").size());
  EXPECT_THAT(r.err_lines(), ElementsAre("[images+covers] 阶段失败 · budget: " + message,
                                         "[parallel] 后台阶段失败汇总（1 项）：",
                                         "  - images+covers: budget: " + message, "", kBudgetStop));
}

} // namespace
} // namespace tellvane::pipeline::testing
