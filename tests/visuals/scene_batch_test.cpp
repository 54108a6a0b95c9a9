// Scene batches and image task lists: parallel work under the image slots, reuse, failures
// reported without stand-in pictures, and the stops that end a batch.

#include "production/concurrency.h"
#include "production/retry_budget.h"
#include "support/files.h"
#include "visuals/images/scene_batches.h"
#include "visuals_fixture.h"

#include <atomic>
#include <fmt/format.h>

namespace tellvane::visuals::testing {
namespace {

// Each prompt carries its scene number, so a simulator fault can target one scene by substring and
// a sent prompt can be traced back to its scene.
std::vector<std::string> prompts(int n) {
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i)
    out.push_back(fmt::format("第{}幕的海边灯塔", i));
  return out;
}

// Generated and user-supplied images share one folder here, so an existing file there counts as
// one to reuse.
class SceneBatch : public VisualsTest {
protected:
  fs::path images() const { return home_ / "images"; }
  // Names are zero-padded to two digits, so scene 3 is s_03.png.
  fs::path scene(int i) const { return images() / fmt::format("s_{:02d}.png", i); }
  // The batch runs with its stdout captured. The capture is copied out only when the caller passes
  // a place for it.
  SceneGenerationReport run(const std::vector<std::string>& p, Captured* captured = nullptr) {
    SceneGenerationReport report;
    auto c = capture_output([&] { report = generate_scene_images_report(p, images(), images()); });
    if (captured) *captured = c;
    return report;
  }
};

// Slowing the first four Ark replies by 700 ms keeps every request open long enough for any
// overlap to show in the recorded times.
TEST_F(SceneBatch, WorkersRunInParallelUpToTheArkLimit) {
  sim_->add_fault({{"service", "ark_images"}, {"kind", "slow"}, {"delay_ms", 700}, {"times", 4}});
  const auto report = run(prompts(4));
  ASSERT_EQ(report.paths.size(), 4u);
  EXPECT_FALSE(report.has_failures());

  // Every request was on the service at the same time as another one, and never more than the
  // two Ark workers at once.
  const auto requests = ark_requests();
  ASSERT_EQ(requests.size(), 4u);
  // Each request is an interval from "time" to "replied_at". Two requests overlap when each starts
  // before the other ends.
  int overlapping = 0;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    bool overlaps = false;
    // at_once starts at 1 for request i itself and adds every other request already running when i
    // starts. More than 2 would mean a third worker was active.
    int at_once = 1;
    for (std::size_t j = 0; j < requests.size(); ++j) {
      if (i == j) continue;
      const double start_i = requests[i]["time"], end_i = requests[i]["replied_at"];
      const double start_j = requests[j]["time"], end_j = requests[j]["replied_at"];
      if (start_j < end_i && start_i < end_j) overlaps = true;
      if (start_j <= start_i && start_i < end_j) ++at_once;
    }
    overlapping += overlaps;
    EXPECT_LE(at_once, 2);
  }
  // All four requests must have overlapped some other request, which proves the work was parallel
  // and not serial.
  EXPECT_EQ(overlapping, 4);
}

// Scene 2 already exists, so only four images are requested. The report still lists all five paths
// in prompt order, and the slot log mentions only the four new images.
TEST_F(SceneBatch, ReusesAnExistingImageAndReportsAllPathsInOrder) {
  write_png(scene(2));
  Captured captured;
  const auto report = run(prompts(5), &captured);
  EXPECT_EQ(ark_requests().size(), 4u);
  EXPECT_EQ(report.paths,
            (std::vector<fs::path>{scene(1), scene(2), scene(3), scene(4), scene(5)}));
  EXPECT_NE(captured.out.find("  复用已有图片: " + scene(2).string()), std::string::npos);
  EXPECT_NE(captured.out.find("  [images] 申请 2 路全局并发槽位，并发生成 4 张场景图 ..."),
            std::string::npos);
  // The reused scene's prompt must never reach the service.
  for (const auto& prompt : sent_prompts())
    EXPECT_NE(prompt, prompts(5)[1]);
}

// The fault rejects only the request whose prompt contains 第3幕, with HTTP 400. The failure keeps
// the 1-based index, the file name, the prompt and a one-line reason. No image or sidecar is
// written for that scene, and the remaining scenes still go out.
TEST_F(SceneBatch, AFailedSceneIsReportedAndNeverReplaced) {
  sim_->add_fault({{"service", "ark_images"},
                   {"kind", "image_error"},
                   {"status", 400},
                   {"code", "InvalidParameter"},
                   {"message", "画面描述无法理解"},
                   {"prompt_contains", "第3幕"}});
  Captured captured;
  const auto report = run(prompts(4), &captured);

  ASSERT_EQ(report.failures.size(), 1u);
  const SceneFailure& f = report.failures[0];
  EXPECT_EQ(f.index, 3);
  EXPECT_EQ(f.filename, "s_03.png");
  EXPECT_EQ(f.prompt, "第3幕的海边灯塔");
  EXPECT_EQ(f.reason, "business: Ark 生图失败（HTTP 400）：InvalidParameter: 画面描述无法理解");
  EXPECT_EQ(report.paths, (std::vector<fs::path>{scene(1), scene(2), scene(4)}));
  EXPECT_FALSE(fs::exists(scene(3)));
  EXPECT_FALSE(fs::exists(images() / "s_03.md"));
  EXPECT_EQ(ark_requests().size(), 4u) << "the batch goes on after one failure";
  for (const char* line :
       {"  ⚠️  s_03 生成失败，已跳过：business: ",
        "  ⚠️  场景图失败报告：共 1 "
        "张已跳过，视频将缺少这些场景，建议人工修复后重跑补齐",
        "    - s_03.png",
        "    1. 修改 产物/<模板>/<主题>/content.md 中对应场景图的提示词（去除敏感元素）"})
    EXPECT_NE(captured.out.find(line), std::string::npos) << line;
}

// The user's folder differs from the output folder, so s_01 is copied in. Its 80x45 size proves it
// is the user's file and not a new image. Only s_02 is requested.
TEST_F(SceneBatch, CopiesTheUsersOwnImagesFromAnotherFolder) {
  const fs::path user_dir = home_ / "mine";
  write_png(user_dir / "s_01.png", 80, 45);
  SceneGenerationReport report;
  capture_output([&] { report = generate_scene_images_report(prompts(2), images(), user_dir); });
  EXPECT_EQ(report.paths, (std::vector<fs::path>{scene(1), scene(2)}));
  EXPECT_EQ(image_dimensions(scene(1)), std::make_pair(80, 45));
  EXPECT_EQ(ark_requests().size(), 1u);
}

// The ProductionRun scope gives this run its own retry budget. Consuming MAX_PRODUCTION_RETRIES up
// front leaves none; the capture hides the log lines those calls print.
TEST_F(SceneBatch, ASpentRetryBudgetStopsTheBatch) {
  production::ProductionRun run_scope;
  capture_output([] {
    for (int i = 0; i < production::MAX_PRODUCTION_RETRIES; ++i)
      production::try_consume_retry();
  });
  // Scene 1 is refused and would need a retry; with one worker nothing after it starts.
  std::vector<std::string> p = {"国旗下的灯塔", "第2幕", "第3幕"};
  // The final argument limits the batch to one worker, so scenes 2 and 3 cannot be in flight when
  // the exhausted budget raises.
  EXPECT_THROW(capture_output([&] {
                 generate_scene_images_report(p, images(), images(), SCENE_IMAGE_SIZE, 1);
               }),
               production::ProductionRetryBudgetExhausted);
  EXPECT_EQ(sent_prompts(), (std::vector<std::string>{"国旗下的灯塔"}));
}

// `held` keeps the only slot until the test ends. The batch therefore cannot get its slots, and it
// fails at once without sending anything.
TEST_F(SceneBatch, BusySlotsFailAtOnceAndACancelledBatchDoesNothing) {
  const auto held = production::acquire_image_slots(1);
  EXPECT_THROW(capture_output([&] { run(prompts(2)); }), production::ImageConcurrencyError);
  EXPECT_TRUE(ark_requests().empty());

  // A flag set before the call makes the batch return an empty report, again without requests; {}
  // leaves the worker count at its default.
  auto cancel = production::make_cancel_flag();
  *cancel = true;
  const auto report =
      generate_scene_images_report(prompts(2), images(), images(), SCENE_IMAGE_SIZE, {}, cancel);
  EXPECT_TRUE(report.paths.empty());
  EXPECT_TRUE(ark_requests().empty());
}

// Builds its own home with a .env and loads the config, because run_image_tasks reads settings and
// this test has no visuals fixture.
TEST(RunImageTasks, RunsEveryTaskAndPassesTheFirstErrorOnAfterAllEnded) {
  TempDir home;
  environment::set("VIDEO_MAKER_HOME", home.path().string());
  tellvane::testing::make_channel(home / "模板文件", "视频频道");
  write_file(home / ".env", "IMAGE_PROVIDER=ark\nARK_API_KEY=k\n");
  config::load();

  std::atomic<int> ran{0};
  // The second task throws midway, and the other two must still run.
  std::vector<std::function<void()>> tasks = {
      [&] { ++ran; },
      [&] {
        ++ran;
        throw Error(ErrorKind::business, "第二个任务失败");
      },
      [&] { ++ran; },
  };
  // The error comes back only after all three tasks have ended, and it is the same message the
  // task threw.
  try {
    run_image_tasks(tasks, 3);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "第二个任务失败");
  }
  EXPECT_EQ(ran.load(), 3);

  // With the flag already set, no task starts, so the counter stays at 3 and nothing is thrown.
  auto cancel = production::make_cancel_flag();
  *cancel = true;
  run_image_tasks(tasks, std::nullopt, cancel);
  EXPECT_EQ(ran.load(), 3);
}

} // namespace
} // namespace tellvane::visuals::testing
