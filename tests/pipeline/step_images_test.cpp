// The images, covers and video steps of a video run: images/ kept in line with the prompts, user
// pictures left alone, covers with uploaded ones reused, and the orderly stops.

#include "pipeline/step_covers.h"
#include "pipeline/step_images.h"
#include "pipeline/step_video.h"
#include "production/concurrency.h"
#include "production/production_errors.h"
#include "storage/release_assets.h"
#include "support/files.h"
#include "support/json_file.h"
#include "visuals/images/cover_generation.h"
#include "visuals/images/scene_batches.h"
#include "visuals/visuals_fixture.h"

#include <fmt/format.h>

namespace tellvane::pipeline::testing {
namespace {

using namespace tellvane::visuals;
using namespace tellvane::visuals::testing;

std::vector<std::string> prompts(int n) {
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i)
    out.push_back(fmt::format("场景{}", i));
  return out;
}

class ImageSteps : public VisualsTest {
protected:
  void SetUp() override {
    VisualsTest::SetUp();
    ctx_.topic_name = "灯塔";
    ctx_.channel.key = "视频频道";
    ctx_.dirs = {home_ / "topic", home_ / "topic/images", home_ / "topic/audio",
                 home_ / "topic/发布"};
    for (const auto& dir : {ctx_.dirs.images, ctx_.dirs.audio, ctx_.dirs.release})
      fs::create_directories(dir);
    ctx_.topic.title = "灯塔";
    ctx_.topic.cover_image_prompt_landscape = "横版封面：灯塔与守望者";
    ctx_.topic.cover_image_prompt_portrait = "竖版封面：灯塔";
  }
  fs::path scene(int i) const { return ctx_.dirs.images / fmt::format("s_{:02d}.png", i); }
  fs::path release(std::string_view name) const { return ctx_.dirs.release / name; }

  Captured images_step(int expected_status = 0) {
    int status = 0;
    auto c = capture_output([&] {
      try {
        run_images_step(ctx_);
      } catch (const production::PipelineExit& e) {
        status = e.status();
      }
    });
    EXPECT_EQ(status, expected_status) << c.out << c.err;
    return c;
  }
  Captured covers_step(int expected_status = 0) {
    int status = 0;
    auto c = capture_output([&] {
      try {
        run_covers_step(ctx_);
      } catch (const production::PipelineExit& e) {
        status = e.status();
      }
    });
    EXPECT_EQ(status, expected_status) << c.out << c.err;
    return c;
  }

  VideoRunContext ctx_;
};

TEST(ScenePromptHash, IsTheSha1OfTheStrippedPrompt) {
  EXPECT_EQ(scene_prompt_hash(" abc \n"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(scene_prompt_hash("abc"), scene_prompt_hash("\u3000abc"));
}

TEST_F(ImageSteps, AChangedPromptRemakesOnlyItsImageAndUserImagesStay) {
  ctx_.topic.scene_image_prompts = prompts(4);
  images_step();
  ASSERT_EQ(ark_requests().size(), 4u);

  // The user drops in a picture for a fifth scene the script does not have yet.
  write_png(scene(5), 80, 45);
  sim_->reset();
  ctx_.topic.scene_image_prompts[2] = "场景3（改）";
  ctx_.topic.scene_image_prompts.push_back("场景5");
  const auto c = images_step();
  EXPECT_EQ(sent_prompts(), (std::vector<std::string>{"场景3（改）"}));
  EXPECT_NE(c.out.find("  [images] 提示词已变更，重新生成: " + scene(3).string()),
            std::string::npos);
  EXPECT_EQ(files::read_text(ctx_.dirs.images / "s_03.md"),
            "# s_03.png 生图提示词\n\n场景3（改）\n");
  EXPECT_EQ(image_dimensions(scene(5)), std::make_pair(80, 45));
  EXPECT_NE(c.out.find("  共 5 张场景图就绪"), std::string::npos);

  const Json hashes = json_file::read_object(ctx_.dirs.images / ".scene_prompt_hashes.json");
  EXPECT_EQ(hashes.size(), 5u);
  EXPECT_EQ(hashes["s_05.png"], scene_prompt_hash("场景5"));
}

TEST_F(ImageSteps, FewerPromptsRemoveOnlyGeneratedImagesBeyondThem) {
  ctx_.topic.scene_image_prompts = prompts(3);
  images_step();
  write_png(scene(4)); // the user's own, never listed
  ctx_.topic.scene_image_prompts = prompts(2);
  const auto c = images_step();
  EXPECT_FALSE(fs::exists(scene(3)));
  EXPECT_FALSE(fs::exists(ctx_.dirs.images / "s_03.md"));
  EXPECT_TRUE(fs::exists(scene(4)));
  EXPECT_NE(c.out.find("  [images] 清理过期场景图（已超出新数量）: " + scene(3).string()),
            std::string::npos);
}

TEST_F(ImageSteps, ATruncatedGeneratedImageIsRemade) {
  ctx_.topic.scene_image_prompts = prompts(2);
  images_step();
  truncate_file(scene(2), 100);
  sim_->reset();
  const auto c = images_step();
  EXPECT_EQ(sent_prompts(), (std::vector<std::string>{"场景2"}));
  EXPECT_TRUE(is_readable_image(scene(2)));
  EXPECT_NE(c.out.find("  [images] 图片文件损坏，重新生成: " + scene(2).string()),
            std::string::npos);
}

TEST_F(ImageSteps, FailedScenesStopTheRunUnlessAnIncompleteVideoWasAccepted) {
  ctx_.topic.scene_image_prompts = prompts(7);
  for (int i = 1; i <= 6; ++i)
    sim_->add_fault({{"service", "ark_images"},
                     {"kind", "image_error"},
                     {"status", 400},
                     {"prompt_contains", fmt::format("场景{}", i)}});
  auto stopped = images_step(2);
  EXPECT_NE(stopped.err.find(
                "[images] ⛔ 共 6 张场景图生成失败，已终止流水线，避免合出缺帧 / 错位的视频。"),
            std::string::npos)
      << stopped.err;
  EXPECT_NE(stopped.err.find("  失败清单：s_01.png、s_02.png、s_03.png、s_04.png、s_05.png 等\n"),
            std::string::npos);
  EXPECT_EQ(stopped.out.find("[images] 阶段完成"), std::string::npos);

  ctx_.allow_incomplete_video = true;
  sim_->add_fault({{"service", "ark_images"},
                   {"kind", "image_error"},
                   {"status", 400},
                   {"prompt_contains", "场景2"}});
  auto accepted = images_step(0);
  EXPECT_NE(accepted.out.find("  ⚠️  [images] 共 1 "
                              "张场景图生成失败（s_02.png），已按用户确认继续流水线；"),
            std::string::npos)
      << accepted.out;
  EXPECT_NE(accepted.out.find("  磁盘上现有 6 张场景图，缺 1 张（已按确认继续）"),
            std::string::npos);
}

TEST_F(ImageSteps, BusySlotsEndTheImagesStepWithStatusTwo) {
  ctx_.topic.scene_image_prompts = prompts(2);
  const auto held = production::acquire_image_slots(1);
  const auto c = images_step(2);
  EXPECT_NE(c.err.find("[images] ⛔ 并发受限，任务终止："), std::string::npos);
}

TEST_F(ImageSteps, CoversMakeTheOpeningImageAndBothReleaseCovers) {
  const auto c = covers_step();
  EXPECT_EQ(image_dimensions(ctx_.dirs.images / "s_00.png"), std::make_pair(2560, 1440));
  EXPECT_EQ(image_dimensions(release("4比3横屏封面.png")), std::make_pair(2304, 1728));
  EXPECT_EQ(image_dimensions(release("3比4竖屏封面.png")), std::make_pair(1728, 2304));
  // The opening image is mirrored into the release folder with its prompt file.
  EXPECT_TRUE(is_readable_image(release("16比9横屏封面.png")));
  EXPECT_TRUE(fs::exists(release("16比9横屏封面.md")));
  EXPECT_NE(c.out.find("[covers] 阶段开始 · 生成视频开篇 s_00 / 4:3 横屏封面 / 3:4 竖屏封面 ..."),
            std::string::npos);
  EXPECT_NE(c.out.find("  [covers] 并发生成 3 张封面（与场景图共用全局槽位）..."),
            std::string::npos);
  for (const char* name : {"s_00.png", "4比3横屏封面.png", "3比4竖屏封面.png"})
    EXPECT_NE(c.out.find(std::string(" ✓ ") + name + " 已就绪"), std::string::npos) << name;

  std::map<std::string, std::string> prompt_by_size;
  for (const auto& r : ark_requests())
    prompt_by_size[r["body"]["size"]] = r["body"]["prompt"];
  EXPECT_TRUE(prompt_by_size["2560x1440"].ends_with("\n\n横版封面：灯塔与守望者"));
  EXPECT_TRUE(prompt_by_size["1728x2304"].ends_with("\n\n竖版封面：灯塔"));
}

TEST_F(ImageSteps, AnUploadedCoverIsReusedAndADisabledOneIsLeftAlone) {
  write_png(release("4比3横屏封面.png"), 40, 30);
  storage::mark_user_asset(ctx_.dirs.release, "4比3横屏封面.png");
  write_png(release("3比4竖屏封面.png"), 30, 40);
  storage::mark_user_asset(ctx_.dirs.release, "3比4竖屏封面.png");
  ctx_.channel.generate_cover_portrait = false;

  const auto c = covers_step();
  EXPECT_NE(c.out.find("  复用用户上传的 4:3 横屏封面: " + release("4比3横屏封面.png").string()),
            std::string::npos);
  EXPECT_NE(c.out.find("  （已关闭 3:4 竖屏封面 AI 出图，跳过 发布/3比4竖屏封面.png）"),
            std::string::npos);
  EXPECT_NE(c.out.find("  [covers] 进度 2/2 "), std::string::npos) << c.out;
  EXPECT_EQ(ark_requests().size(), 1u) << "only the opening image is generated";
  EXPECT_EQ(image_dimensions(release("4比3横屏封面.png")), std::make_pair(40, 30));
  EXPECT_EQ(image_dimensions(release("3比4竖屏封面.png")), std::make_pair(30, 40));
  EXPECT_EQ(storage::read_user_assets(ctx_.dirs.release),
            (std::set<std::string>{"3比4竖屏封面.png", "4比3横屏封面.png"}));
}

TEST_F(ImageSteps, AnUnmarkedCoverGoesThroughGenerationAndLosesNoMark) {
  write_png(release("4比3横屏封面.png"), 40, 30);
  write_png(ctx_.dirs.images / "s_00.png");
  ctx_.channel.generate_cover_portrait = false;
  const auto c = covers_step();
  EXPECT_TRUE(ark_requests().empty());
  EXPECT_NE(c.out.find("  复用已有开场图: "), std::string::npos);
  EXPECT_NE(c.out.find("  复用已有封面图: " + release("4比3横屏封面.png").string()),
            std::string::npos);
  EXPECT_TRUE(storage::read_user_assets(ctx_.dirs.release).empty());

  ctx_.topic.cover_image_prompt_landscape = "留空";
  ctx_.topic.cover_image_prompt_portrait = "";
  EXPECT_THROW(capture_output([&] { run_covers_step(ctx_); }), MissingCoverPromptError);
}

TEST_F(ImageSteps, FailedCoversEndTheStepWithStatusTwo) {
  sim_->add_fault({{"service", "ark_images"},
                   {"kind", "image_error"},
                   {"status", 400},
                   {"prompt_contains", "竖版封面"}});
  const auto c = covers_step(2);
  EXPECT_NE(c.err.find("[covers] ⛔ 1/3 张封面生成失败：3比4竖屏封面.png"), std::string::npos)
      << c.err;
  EXPECT_NE(c.out.find(" ✗ 3比4竖屏封面.png 失败"), std::string::npos);
  EXPECT_TRUE(fs::exists(release("4比3横屏封面.png")));
  EXPECT_FALSE(fs::exists(release("3比4竖屏封面.png")));
}

TEST_F(ImageSteps, LegacyUserCoversMoveIntoTheReleaseFolder) {
  write_png(ctx_.dirs.images / "l.png", 40, 30);
  write_png(ctx_.dirs.images / "p.png", 30, 40);
  write_png(release("3比4竖屏封面.png"), 60, 80); // already there: wins over the old file
  const auto c = covers_step();
  EXPECT_FALSE(fs::exists(ctx_.dirs.images / "l.png"));
  EXPECT_EQ(image_dimensions(release("4比3横屏封面.png")), std::make_pair(40, 30));
  EXPECT_TRUE(fs::exists(ctx_.dirs.images / "p.png"));
  EXPECT_NE(c.out.find("  [covers] 旧布局残留 p.png 仍在 images/"), std::string::npos);
  EXPECT_TRUE(storage::read_user_assets(ctx_.dirs.release).count("4比3横屏封面.png"));
}

TEST_F(ImageSteps, TheVideoChecksThatEverySceneImageIsThere) {
  ctx_.topic.scene_image_prompts = prompts(10);
  write_png(scene(4));
  auto c = capture_output(
      [&] { EXPECT_THROW(check_scene_images_before_video(ctx_), production::PipelineExit); });
  EXPECT_NE(c.err.find("[video] ⛔ 场景图不完整，已终止流水线（缺 9/10 张：s_01.png、s_02.png、"
                       "s_03.png、s_05.png、s_06.png、s_07.png、s_08.png、s_09.png 等共 9 张）。"),
            std::string::npos)
      << c.err;

  ctx_.allow_incomplete_video = true;
  int missing = 0;
  c = capture_output([&] { missing = check_scene_images_before_video(ctx_); });
  EXPECT_EQ(missing, 9);
  EXPECT_NE(c.out.find("已按用户确认强行合成"), std::string::npos);
}

} // namespace
} // namespace tellvane::pipeline::testing
