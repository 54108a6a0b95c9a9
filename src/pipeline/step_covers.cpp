/*
 * Produces a video run's covers. The opening image s_00.png is mirrored into the release folder as
 * the 16:9 cover, and the optional 4:3 and 3:4 release covers follow. run_covers_step first
 * renames legacy release files and moves old user covers out of images/. It then builds one
 * CoverTask per cover, deciding up front whether each is reused or generated. Reused covers are
 * reported inline, and generated ones run together through run_cover_jobs under the shared image
 * slots. Progress and failures are collected under a mutex, and any failed cover stops the run
 * with status 2.
 */
#include "pipeline/step_covers.h"

#include "production/production_errors.h"
#include "production/stage_lines.h"
#include "storage/config.h"
#include "storage/release_assets.h"
#include "support/console.h"
#include "support/error.h"
#include "support/text.h"
#include "visuals/images/cover_generation.h"
#include "visuals/images/scene_batches.h"

#include <algorithm>
#include <fmt/format.h>
#include <functional>
#include <mutex>
#include <set>

namespace tellvane::pipeline {

namespace {

// Does nothing when the legacy file is absent. If the release copy already exists, that copy wins
// and the old file is left with a notice. Otherwise the file is copied with its modification time,
// removed, and registered as an upload so later runs reuse it. Any exception only prints a
// warning.
void migrate_legacy_user_cover(const fs::path& source, const fs::path& release_dir,
                               std::string_view destination_name) {
  std::error_code ec;
  if (!fs::exists(source, ec)) return;
  const fs::path destination = release_dir / destination_name;
  if (fs::exists(destination, ec)) {
    console::print(fmt::format("  [covers] 旧布局残留 {} 仍在 images/；当前以发布目录里的 {} "
                               "为准，可手工把旧文件删掉避免混淆",
                               source.filename().string(), destination_name));
    return;
  }
  try {
    fs::create_directories(release_dir);
    fs::copy_file(source, destination, fs::copy_options::overwrite_existing);
    fs::last_write_time(destination, fs::last_write_time(source));
    fs::remove(source);
    storage::mark_user_asset(release_dir, destination_name);
    console::print(fmt::format("  [covers] 迁移旧布局素材: {} → {}（已登记为用户上传）",
                               source.string(), destination.string()));
  } catch (const std::exception& e) {
    console::print(fmt::format("  [covers] 警告：迁移 {} 失败: {}", source.string(), e.what()));
  }
}

struct CoverTask {
  // generates marks tasks that call the image service. Only those go through the shared slots, and
  // the others run inline first.
  std::string file_name;
  bool generates = false;
  std::function<bool()> run; // whether the file exists afterwards
};

} // namespace

std::string landscape_cover_prompt(const authoring::TopicData& topic) {
  return text::is_blank(topic.cover_image_prompt_landscape) ? topic.cover_image_prompt_portrait
                                                            : topic.cover_image_prompt_landscape;
}

std::string portrait_cover_prompt(const authoring::TopicData& topic) {
  return text::is_blank(topic.cover_image_prompt_portrait) ? topic.cover_image_prompt_landscape
                                                           : topic.cover_image_prompt_portrait;
}

void run_cover_jobs(const std::vector<std::function<void()>>& jobs, int max_concurrency,
                    const production::CancelFlag& cancel, std::string_view busy_hint) {
  try {
    visuals::run_image_tasks(jobs, max_concurrency, cancel);
  } catch (const Error& e) {
    // Only busy-slot errors become an orderly stop. Every other error propagates unchanged.
    if (e.kind() != ErrorKind::busy) throw;
    console::print_err("");
    console::print_err(std::string("[covers] ⛔ 并发受限，任务终止：") + e.what());
    if (!busy_hint.empty()) console::print_err(busy_hint);
    throw production::PipelineExit(2);
  }
}

void run_covers_step(const VideoRunContext& ctx) {
  const bool landscape_on = ctx.channel.generate_cover_landscape;
  const bool portrait_on = ctx.channel.generate_cover_portrait;
  // The opening image is always a task, while the 4:3 and 3:4 covers depend on the channel's
  // toggles.
  std::vector<std::string> parts = {"视频开篇 s_00"};
  if (landscape_on) parts.push_back("4:3 横屏封面");
  if (portrait_on) parts.push_back("3:4 竖屏封面");
  production::stage_start("covers", "生成" + text::join(parts, " / ") + " ...");
  if (!landscape_on)
    console::print("  （已关闭 4:3 横屏封面 AI 出图，跳过 发布/4比3横屏封面.png）");
  if (!portrait_on) console::print("  （已关闭 3:4 竖屏封面 AI 出图，跳过 发布/3比4竖屏封面.png）");

  const fs::path& release = ctx.dirs.release;
  const fs::path& images = ctx.dirs.images;
  // The legacy renames run first, so the migrations and reuse checks below see the current file
  // names.
  for (const auto& [old_name, new_name] : storage::migrate_legacy_release_filenames(release))
    console::print(fmt::format("  [covers] 重命名旧发布资产: {} → {}", old_name, new_name));
  migrate_legacy_user_cover(images / "l.png", release, storage::COVER_LANDSCAPE_4X3);
  migrate_legacy_user_cover(images / "p.png", release, storage::COVER_PORTRAIT_3X4);

  // The registry is read once, so every reuse decision is fixed here, before any task clears an
  // entry.
  const std::set<std::string> user_assets = storage::read_user_assets(release);
  const authoring::TopicData& topic = ctx.topic;
  const std::string landscape_prompt = landscape_cover_prompt(topic);
  const std::string portrait_prompt = portrait_cover_prompt(topic);
  const std::string title = topic.cover_title();
  const std::string subtitle = topic.subtitle;
  auto exists = [](const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
  };

  std::vector<CoverTask> tasks;
  {
    const fs::path opening = images / "s_00.png";
    // The opening image is reused whenever it exists, without a registry check, unlike the release
    // covers.
    const bool reuse = exists(opening);
    tasks.push_back(CoverTask{
        "s_00.png", !reuse, [=, &release] {
          if (reuse)
            console::print("  复用已有开场图: " + opening.string() +
                           "；如已手改 content.md "
                           "横屏封面提示词，请先删除旧图后重跑 covers 步骤。");
          else
            visuals::generate_cover(landscape_prompt, title, subtitle, opening, "landscape",
                                    std::string(config::IMAGE_SIZE_INTRO_LANDSCAPE));
          std::error_code ec;
          // A missing opening image makes the task return false, so it is counted as a failed
          // cover instead of throwing.
          if (!fs::exists(opening, ec)) {
            console::print("  警告：未能写入 s_00.png，视频开篇可能降级为 "
                           "4:3 横屏发布封面");
            return false;
          }
          // A failed mirror only warns. The task still succeeds because s_00.png itself exists.
          try {
            storage::mirror_png_with_prompt_sidecar(opening,
                                                    release / storage::COVER_LANDSCAPE_16X9);
          } catch (const std::exception& e) {
            console::print(std::string("  警告：镜像 16比9横屏封面.png "
                                       "到发布目录失败: ") +
                           e.what());
          }
          return true;
        }});
  }
  auto release_cover = [&](std::string_view name, const std::string& prompt,
                           std::string_view orientation, std::string_view reuse_label) {
    const fs::path path = release / name;
    // A release cover is reused only when it is both registered as an upload and present on disk.
    const bool reuse = user_assets.count(std::string(name)) && exists(path);
    tasks.push_back(CoverTask{std::string(name), !reuse, [=, &release] {
                                if (reuse) {
                                  console::print(std::string(reuse_label) + path.string());
                                } else {
                                  visuals::generate_cover(prompt, title, subtitle, path,
                                                          orientation);
                                  storage::clear_user_asset(release, name);
                                }
                                std::error_code ec;
                                return fs::exists(path, ec);
                              }});
  };
  if (landscape_on)
    release_cover(storage::COVER_LANDSCAPE_4X3, landscape_prompt, "landscape",
                  "  复用用户上传的 4:3 横屏封面: ");
  if (portrait_on)
    release_cover(storage::COVER_PORTRAIT_3X4, portrait_prompt, "portrait",
                  "  复用用户上传的 3:4 竖屏封面: ");

  const std::size_t total = tasks.size();
  // Generating jobs run concurrently, so the counter, the failure list and the progress lines are
  // all updated under this lock.
  std::mutex mutex;
  std::size_t done = 0;
  std::vector<std::string> failed;
  auto run_and_report = [&](const CoverTask& task) {
    const bool ok = task.run();
    std::lock_guard lock(mutex);
    ++done;
    if (!ok) failed.push_back(task.file_name);
    console::print(fmt::format("  [covers] 进度 {}/{} {} {} {}", done, total, ok ? "✓" : "✗",
                               task.file_name, ok ? "已就绪" : "失败"));
  };

  // Example: 4:3 on, 3:4 off, s_00.png present and no uploaded 4:3 cover give total 2 and
  // generating 1. s_00 is reported as 1/2 inline, then the 4:3 cover is generated.
  const std::size_t generating = static_cast<std::size_t>(
      std::count_if(tasks.begin(), tasks.end(), [](const CoverTask& t) { return t.generates; }));
  if (generating == 0) {
    for (const auto& task : tasks)
      run_and_report(task);
  } else {
    for (const auto& task : tasks)
      if (!task.generates) run_and_report(task);
    console::print(
        fmt::format("  [covers] 并发生成 {} 张封面（与场景图共用全局槽位）...", generating));
    std::vector<std::function<void()>> jobs;
    for (const auto& task : tasks)
      if (task.generates) jobs.push_back([&run_and_report, &task] { run_and_report(task); });
    run_cover_jobs(
        jobs, static_cast<int>(generating), ctx.cancel,
        "  提示：封面与场景图共用全局出图并发上限，请等已有任务跑完后重试 covers 步骤。");
  }
  // Checked before the failure check, so a cancellation is not reported as failed covers.
  production::check_cancel(ctx.cancel);

  // The stop comes only after every task has run and reported, so one failure does not cut the
  // others short.
  if (!failed.empty()) {
    console::print_err("");
    console::print_err(fmt::format("[covers] ⛔ {}/{} 张封面生成失败：{}", failed.size(), total,
                                   text::join(failed, "、")));
    console::print_err("  请按上方「封面文生图失败」里的原因调整封面提示词或稍后重试，然后单独重跑 "
                       "covers 步骤补齐。");
    throw production::PipelineExit(2);
  }
  production::stage_end("covers");
}

} // namespace tellvane::pipeline
