#include "pipeline/step_video.h"

#include "production/concurrency.h"
#include "production/production_errors.h"
#include "production/stage_lines.h"
#include "support/console.h"
#include "support/error.h"
#include "support/text.h"
#include "visuals/video/video_composer.h"

#include <fmt/format.h>

namespace tellvane::pipeline {

int check_scene_images_before_video(const VideoRunContext& ctx) {
  const auto& prompts = ctx.topic.scene_image_prompts;
  const int expected =
      ctx.usable_timeline ? storage::expected_scene_count(*ctx.usable_timeline,
                                                          static_cast<int>(prompts.size()), prompts)
                          : static_cast<int>(prompts.size());
  const std::vector<std::string> missing =
      storage::missing_scene_image_names(ctx.dirs.images, expected);
  if (missing.empty()) return 0;
  const std::string preview =
      text::join_first(missing, 8, "、", fmt::format(" 等共 {} 张", missing.size()));
  const std::size_t n = missing.size();
  if (ctx.allow_incomplete_video) {
    console::print("");
    console::print(fmt::format("  ⚠️  [video] 场景图不完整（缺 {}/{} "
                               "张：{}），已按用户确认强行合成；"
                               "剩余画面会被拉长填充，口播可能与场景错位。",
                               n, expected, preview));
    return static_cast<int>(n);
  }
  console::print_err("");
  console::print_err(fmt::format("[video] ⛔ 场景图不完整，已终止流水线（缺 {}/{} 张：{}）。", n,
                                 expected, preview));
  console::print_err("  请先补齐缺失的场景图（修改提示词后重跑「分镜」，或在 images/ 手动放入对应 "
                     "s_NN.png），再跑「成片」。");
  console::print_err(
      "  若你明确接受缺帧 / 错位风险，须在前端二次确认后带上 --allow-incomplete-video "
      "再跑 video 步骤。");
  throw production::PipelineExit(2);
}

void run_video_step(const VideoRunContext& ctx) {
  production::stage_start("video", "合成横屏视频 (1920x1080) ...");
  check_scene_images_before_video(ctx);

  visuals::VideoRequest request;
  request.scene_paths = storage::scene_images_on_disk(ctx.dirs.images);
  request.cover_path = ctx.dirs.images / "s_00.png";
  std::error_code ec;
  if (!fs::is_regular_file(request.cover_path, ec)) {
    const fs::path landscape_cover = ctx.dirs.release / "4比3横屏封面.png";
    if (!fs::is_regular_file(landscape_cover, ec))
      throw Error(ErrorKind::not_found,
                  "缺少视频开篇图 images/s_00.png 与 4 比 3 横屏封面，请先执行 covers 步骤");
    console::print(
        "  警告：缺 images/s_00.png，暂用「发布/4比3横屏封面」作为开篇（4:3 居中可能有黑边）");
    request.cover_path = landscape_cover;
  }
  request.audio_path = ctx.audio_path;
  request.output_path = ctx.video_path;
  request.highlights = ctx.topic.highlights;
  if (ctx.subtitle_path && fs::is_regular_file(*ctx.subtitle_path, ec))
    request.subtitle_path = ctx.subtitle_path;
  request.scene_timeline_path = ctx.usable_timeline;
  request.bgm_path = templates::resolve_topic_bgm(ctx.dirs.root, ctx.channel);

  {
    const auto slot = production::acquire_video_composition_slot();
    visuals::compose_video(request);
  }
  production::stage_end("video");
}

} // namespace tellvane::pipeline
