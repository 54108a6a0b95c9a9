/*
 * Keeps the scene images in images/ matched to the script's prompts and generates them. A hash
 * file in the images folder maps each image name to the hash of the prompt it was made from.
 * Alignment deletes the images it lists whose number was dropped, whose prompt changed, or which
 * are unreadable, then rewrites the file. generate_aligned_scene_images aligns first, then
 * generates, and turns busy slots into an orderly stop. run_images_step reports the outcome and
 * stops on failures unless an incomplete video was allowed.
 */
#include "pipeline/step_images.h"

#include "production/production_errors.h"
#include "production/stage_lines.h"
#include "support/codec.h"
#include "support/console.h"
#include "support/error.h"
#include "support/json_file.h"
#include "support/text.h"
#include "visuals/images/image_check.h"
#include "visuals/images/image_errors.h"
#include "visuals/images/scene_batches.h"

#include <algorithm>
#include <fmt/format.h>
#include <map>

namespace tellvane::pipeline {

std::string scene_prompt_hash(std::string_view prompt) {
  // Stripping before hashing means whitespace added or removed at a prompt's ends does not count
  // as a change.
  return codec::sha1_hex(text::strip(prompt));
}

void align_scene_images_with_prompts(const fs::path& images_dir,
                                     const std::vector<std::string>& prompts) {
  std::error_code ec;
  // Without an images folder nothing is checked and no hash file is written.
  if (!fs::is_directory(images_dir, ec)) return;
  const fs::path hash_file = images_dir / SCENE_PROMPT_HASHES_FILE;
  std::map<std::string, std::string> previous;
  const Json stored = json_file::read_object(hash_file);
  // Entries that are not strings are ignored.
  for (const auto& [name, value] : stored.items())
    if (value.is_string()) previous[name] = value.get<std::string>();

  Json current = Json::object();
  std::map<std::string, std::string> wanted;
  for (std::size_t i = 0; i < prompts.size(); ++i) {
    // Prompt index 0 is scene image number 1, so names line up with illustrations_by_number.
    const std::string name = storage::scene_image_name(static_cast<int>(i) + 1);
    wanted[name] = scene_prompt_hash(prompts[i]);
    current[name] = wanted[name];
  }

  // Only images listed in the previous hash file are touched. Each is deleted if its number is
  // beyond the new prompt count, if its prompt hash changed, or if it can no longer be read.
  for (const fs::path& image : storage::scene_images_on_disk(images_dir)) {
    const std::string name = image.filename().string();
    const auto listed = previous.find(name);
    if (listed == previous.end()) continue; // the user's own picture
    const auto now = wanted.find(name);
    if (now == wanted.end()) {
      console::print("  [images] 清理过期场景图（已超出新数量）: " + image.string());
      visuals::remove_image_with_sidecar(image);
    } else if (now->second != listed->second) {
      console::print("  [images] 提示词已变更，重新生成: " + image.string());
      visuals::remove_image_with_sidecar(image);
    } else if (!visuals::is_readable_image(image)) {
      console::print("  [images] 图片文件损坏，重新生成: " + image.string());
      visuals::remove_image_with_sidecar(image);
    }
  }
  try {
    // The file records a hash for every current prompt, including images not generated yet.
    json_file::write(hash_file, current);
  } catch (const std::exception&) {
    // Without the file the next run treats every image as the user's: nothing is lost.
  }
}

visuals::SceneGenerationReport
generate_aligned_scene_images(const fs::path& images_dir, const std::vector<std::string>& prompts,
                              const production::CancelFlag& cancel, std::string_view busy_hint) {
  // Alignment runs first, so deleted stale images are absent when generation looks at the folder.
  align_scene_images_with_prompts(images_dir, prompts);
  try {
    return visuals::generate_scene_images_report(prompts, images_dir, images_dir,
                                                 visuals::SCENE_IMAGE_SIZE, std::nullopt, cancel);
  } catch (const Error& e) {
    // Only busy-slot errors become an orderly stop. Other errors propagate.
    if (e.kind() != ErrorKind::busy) throw;
    console::print_err("");
    console::print_err(std::string("[images] ⛔ 并发受限，任务终止：") + e.what());
    if (!busy_hint.empty()) console::print_err(busy_hint);
    throw production::PipelineExit(2);
  }
}

void run_images_step(const VideoRunContext& ctx) {
  production::stage_start("images", "生成场景图 ...");
  const visuals::SceneGenerationReport report = generate_aligned_scene_images(
      ctx.dirs.images, ctx.topic.scene_image_prompts, ctx.cancel,
      "  提示：图片生成设有全局并发硬上限，避免多任务同时打满 Ark API。请等已有任务跑完后重试。");
  production::check_cancel(ctx.cancel);

  if (report.has_failures()) {
    std::vector<std::string> failed;
    for (const auto& f : report.failures)
      failed.push_back(f.filename);
    const std::string names = text::join_first(failed, 5, "、", " 等");
    const std::size_t n = failed.size();
    // With the user's consent the run continues, warning that missing images will put narration
    // and scenes out of step.
    if (ctx.allow_incomplete_video) {
      console::print("");
      console::print(fmt::format("  ⚠️  [images] 共 {} "
                                 "张场景图生成失败（{}），已按用户确认继续流水线；"
                                 "缺失画面会导致口播与场景错位。",
                                 n, names));
      console::print(fmt::format("  磁盘上现有 {} 张场景图，缺 {} 张（已按确认继续）",
                                 storage::scene_images_on_disk(ctx.dirs.images).size(), n));
    } else {
      // Failures is non-empty here, so balance is true only when every failure was a balance
      // error. That case gets its own message and no failure list.
      const bool balance =
          std::all_of(report.failures.begin(), report.failures.end(),
                      [](const visuals::SceneFailure& f) { return f.balance_error; });
      console::print_err("");
      console::print_err(fmt::format("[images] ⛔ 共 {} 张场景图生成失败，", n) +
                         (balance ? "API易账户余额不足，已终止流水线。"
                                  : "已终止流水线，避免合出缺帧 / 错位的视频。"));
      if (balance) {
        console::print_err(fmt::format("  请前往 {} "
                                       "登录控制台充值后再回到「生产」单跑「分镜」补齐；已存在的图"
                                       "会自动跳过，只重生失败的几张。",
                                       visuals::APIYI_CONSOLE_URL));
      } else {
        console::print_err("  失败清单：" + names);
        console::print_err("  请按上方失败报告里的「失败原因」修改 content.md "
                           "里对应场景的图片提示词（剥离敏感元素 / 简化人物描述），然后重跑 "
                           "images + video 步骤补齐即可。");
      }
      // Status 2 is the orderly stop. Images that already exist stay for the rerun.
      throw production::PipelineExit(2);
    }
  } else {
    console::print(fmt::format("  共 {} 张场景图就绪", report.paths.size()));
  }
  production::stage_end("images");
}

} // namespace tellvane::pipeline
