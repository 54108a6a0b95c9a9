/*
 * Runs the image, cover and video steps of producing one topic, plus the scene-image check that
 * guards the video step. The images step first compares the scene images on disk with a hash file
 * of the prompts that produced them, then deletes stale images so that generation starts from a
 * consistent folder. The covers step migrates old-layout files and builds one task per cover.
 * Reused covers run inline; generated ones run concurrently. The video step checks the scene set,
 * picks an opening image with a fallback, and composes under a global slot. Each fatal outcome
 * prints to stderr and throws PipelineExit(2); allow_incomplete_video turns missing scenes into
 * warnings.
 */
#include "visuals/image_steps.h"

#include "pipeline/concurrency.h"
#include "production/stage_lines.h"
#include "storage/release_assets.h"
#include "storage/topic_folders.h"
#include "support/codec.h"
#include "support/console.h"
#include "support/error.h"
#include "support/json_file.h"
#include "support/text.h"
#include "visuals/cover_generation.h"
#include "visuals/image_check.h"
#include "visuals/image_errors.h"
#include "visuals/scene_images.h"
#include "visuals/video_composer.h"

#include <algorithm>
#include <fmt/format.h>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace tellvane::visuals {

namespace {

using production::PipelineExit;

// "s_" followed by two or three digits and ".png"; "s_00.png" is the opening image.
bool is_scene_image_name(std::string_view name) {
  // The two affix checks together need at least six characters, because "s_" and ".png" cannot
  // overlap, so the substring below never underflows. "s_.png" yields empty digits and is
  // rejected.
  if (!name.starts_with("s_") || !name.ends_with(".png")) return false;
  // For "s_07.png" this is "07", and for "s_123.png" it is "123".
  const std::string_view digits = name.substr(2, name.size() - 6);
  if (digits.size() < 2 || digits.size() > 3) return false;
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  // The opening image matches the pattern but belongs to the covers step, so it is excluded here.
  return name != "s_00.png";
}

// Matching regular files, sorted by their full path as text. With mixed widths "s_100.png" sorts
// before "s_11.png".
std::vector<fs::path> scene_images_on_disk(const fs::path& images_dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  // Any directory error, including a missing folder, ends the scan quietly with whatever was found
  // so far, so callers see an empty or short list rather than an exception.
  for (fs::directory_iterator it(images_dir, ec), end; !ec && it != end; it.increment(ec))
    if (is_scene_image_name(it->path().filename().string()) && it->is_regular_file(ec))
      out.push_back(it->path());
  std::sort(out.begin(), out.end());
  return out;
}

// Shows at most `shown` names joined with "、". `more` is appended only when some were cut. For
// seven names with shown = 5, the result is five names followed by `more`.
std::string join_names(const std::vector<std::string>& names, std::size_t shown,
                       std::string_view more) {
  // The min keeps the iterator inside the vector when fewer names than `shown` exist.
  std::vector<std::string> head(names.begin(),
                                names.begin() + static_cast<long>(std::min(shown, names.size())));
  std::string out = text::join(head, "、");
  if (names.size() > shown) out += more;
  return out;
}

} // namespace

// The prompt is stripped before hashing, so whitespace added or removed at either end does not
// count as a prompt change and does not force a regeneration.
std::string scene_prompt_hash(std::string_view prompt) {
  return codec::sha1_hex(text::strip(prompt));
}

// The hash file records which scene images this program generated and from which prompt. An image
// on disk that the file does not name is left alone. A listed image is deleted, together with its
// sidecar, when its number is beyond the new prompt count, its prompt hash differs, or it cannot
// be read. The file is then rewritten with the hashes of the current prompts.
void align_scene_images_with_prompts(const fs::path& images_dir,
                                     const std::vector<std::string>& prompts) {
  std::error_code ec;
  if (!fs::is_directory(images_dir, ec)) return;
  const fs::path hash_file = images_dir / SCENE_PROMPT_HASHES_FILE;
  std::map<std::string, std::string> previous;
  const Json stored = json_file::read_object(hash_file);
  // Entries whose value is not a string are dropped, so they count as unlisted and their images
  // are kept.
  for (const auto& [name, value] : stored.items())
    if (value.is_string()) previous[name] = value.get<std::string>();

  Json current = Json::object();
  std::map<std::string, std::string> wanted;
  for (std::size_t i = 0; i < prompts.size(); ++i) {
    // Prompt i is scene number i + 1; index 0 of the prompts never maps to the opening image.
    const std::string name = storage::scene_image_name(static_cast<int>(i) + 1);
    wanted[name] = scene_prompt_hash(prompts[i]);
    current[name] = wanted[name];
  }

  for (const fs::path& image : scene_images_on_disk(images_dir)) {
    const std::string name = image.filename().string();
    const auto listed = previous.find(name);
    if (listed == previous.end()) continue; // the user's own picture
    const auto now = wanted.find(name);
    // Listed in the old file but with no prompt now: the prompt list shrank.
    if (now == wanted.end()) {
      console::print("  [images] 清理过期场景图（已超出新数量）: " + image.string());
      remove_image_with_sidecar(image);
    } else if (now->second != listed->second) {
      console::print("  [images] 提示词已变更，重新生成: " + image.string());
      remove_image_with_sidecar(image);
    } else if (!is_readable_image(image)) {
      console::print("  [images] 图片文件损坏，重新生成: " + image.string());
      remove_image_with_sidecar(image);
    }
  }
  try {
    json_file::write(hash_file, current);
  } catch (const std::exception&) {
    // Without the file the next run treats every image as the user's: nothing is lost.
  }
}

// Stale images are removed before generation runs, so generation sees only images that still match
// their prompts.
void run_images_step(const pipeline::VideoRunContext& ctx) {
  production::stage_start("images", "生成场景图 ...");
  const std::vector<std::string>& prompts = ctx.topic.scene_image_prompts;
  align_scene_images_with_prompts(ctx.dirs.images, prompts);

  SceneGenerationReport report;
  try {
    report = generate_scene_images_report(prompts, ctx.dirs.images, ctx.dirs.images,
                                          SCENE_IMAGE_SIZE, std::nullopt, ctx.cancel);
  } catch (const pipeline::ImageConcurrencyError& e) {
    console::print_err("");
    console::print_err(std::string("[images] ⛔ 并发受限，任务终止：") + e.what());
    console::print_err("  提示：图片生成设有全局并发硬上限，避免多任务同时打满 Ark "
                       "API。请等已有任务跑完后重试。");
    throw PipelineExit(2);
  }
  // A cancellation stops here, before any failure report is printed.
  production::check_cancel(ctx.cancel);

  if (report.has_failures()) {
    std::vector<std::string> failed;
    for (const auto& f : report.failures)
      failed.push_back(f.filename);
    const std::string names = join_names(failed, 5, " 等");
    const std::size_t n = failed.size();
    // With user consent the step warns and returns normally, leaving the gaps for the video step's
    // own check to report again.
    if (ctx.allow_incomplete_video) {
      console::print("");
      console::print(fmt::format("  ⚠️  [images] 共 {} "
                                 "张场景图生成失败（{}），已按用户确认继续流水线；"
                                 "缺失画面会导致口播与场景错位。",
                                 n, names));
      console::print(fmt::format("  磁盘上现有 {} 张场景图，缺 {} 张（已按确认继续）",
                                 scene_images_on_disk(ctx.dirs.images).size(), n));
    } else {
      // The balance message is chosen only when every failure is a balance error; a single failure
      // of another kind gives the general message with the list of names.
      const bool balance = std::all_of(report.failures.begin(), report.failures.end(),
                                       [](const SceneFailure& f) { return f.balance_error; });
      console::print_err("");
      console::print_err(fmt::format("[images] ⛔ 共 {} 张场景图生成失败，", n) +
                         (balance ? "API易账户余额不足，已终止流水线。"
                                  : "已终止流水线，避免合出缺帧 / 错位的视频。"));
      if (balance) {
        console::print_err(fmt::format("  请前往 {} "
                                       "登录控制台充值后再回到「生产」单跑「分镜」补齐；已存在的图"
                                       "会自动跳过，只重生失败的几张。",
                                       APIYI_CONSOLE_URL));
      } else {
        console::print_err("  失败清单：" + names);
        console::print_err("  请按上方失败报告里的「失败原因」修改 content.md "
                           "里对应场景的图片提示词（剥离敏感元素 / 简化人物描述），然后重跑 "
                           "images + video 步骤补齐即可。");
      }
      throw PipelineExit(2);
    }
  } else {
    console::print(fmt::format("  共 {} 张场景图就绪", report.paths.size()));
  }
  production::stage_end("images");
}

namespace {

// Moves a cover from the old images/ location into the release folder under its new name. It
// copies, keeps the modification time, removes the source, and registers the file as a user
// upload, so the covers step reuses it instead of generating over it. An existing destination
// wins: the source stays and only a note is printed. Any filesystem error becomes a warning and
// never stops the step.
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

// One cover to produce. `generates` says whether run will call the generator, and decides whether
// the task runs inline or in the concurrent batch.
struct CoverTask {
  std::string file_name;
  bool generates = false;
  std::function<bool()> run; // whether the file exists afterwards
};

} // namespace

void run_covers_step(const pipeline::VideoRunContext& ctx) {
  const bool landscape_on = ctx.channel.generate_cover_landscape;
  const bool portrait_on = ctx.channel.generate_cover_portrait;
  std::vector<std::string> parts = {"视频开篇 s_00"};
  if (landscape_on) parts.push_back("4:3 横屏封面");
  if (portrait_on) parts.push_back("3:4 竖屏封面");
  production::stage_start("covers", "生成" + text::join(parts, " / ") + " ...");
  if (!landscape_on)
    console::print("  （已关闭 4:3 横屏封面 AI 出图，跳过 发布/4比3横屏封面.png）");
  if (!portrait_on) console::print("  （已关闭 3:4 竖屏封面 AI 出图，跳过 发布/3比4竖屏封面.png）");

  const fs::path& release = ctx.dirs.release;
  const fs::path& images = ctx.dirs.images;
  for (const auto& [old_name, new_name] : storage::migrate_legacy_release_filenames(release))
    console::print(fmt::format("  [covers] 重命名旧发布资产: {} → {}", old_name, new_name));
  migrate_legacy_user_cover(images / "l.png", release, storage::COVER_LANDSCAPE_4X3);
  migrate_legacy_user_cover(images / "p.png", release, storage::COVER_PORTRAIT_3X4);

  const std::set<std::string> user_assets = storage::read_user_assets(release);
  const authoring::TopicData& topic = ctx.topic;
  // Each orientation falls back to the other's prompt when its own is blank. If both are blank,
  // both stay blank.
  const std::string landscape_prompt = text::is_blank(topic.cover_image_prompt_landscape)
                                           ? topic.cover_image_prompt_portrait
                                           : topic.cover_image_prompt_landscape;
  const std::string portrait_prompt = text::is_blank(topic.cover_image_prompt_portrait)
                                          ? topic.cover_image_prompt_landscape
                                          : topic.cover_image_prompt_portrait;
  const std::string title = topic.cover_title();
  const std::string subtitle = topic.subtitle;
  auto exists = [](const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
  };

  std::vector<CoverTask> tasks;
  {
    // The opening image is reused whenever the file exists, with no user-asset check. Editing its
    // prompt therefore has no effect until the file is deleted, as the printed hint says.
    const fs::path opening = images / "s_00.png";
    const bool reuse = exists(opening);
    tasks.push_back(
        CoverTask{"s_00.png", !reuse, [=, &release] {
                    if (reuse)
                      console::print("  复用已有开场图: " + opening.string() +
                                     "；如已手改 content.md "
                                     "横屏封面提示词，请先删除旧图后重跑 covers 步骤。");
                    else
                      generate_cover(landscape_prompt, title, subtitle, opening, "landscape",
                                     std::string(config::IMAGE_SIZE_INTRO_LANDSCAPE));
                    std::error_code ec;
                    // Success is judged by the file being on disk, not by what generate_cover did.
                    // A reused file passes the same way.
                    if (!fs::exists(opening, ec)) {
                      console::print("  警告：未能写入 s_00.png，视频开篇可能降级为 "
                                     "4:3 横屏发布封面");
                      return false;
                    }
                    // Mirroring to the 16:9 release cover is best effort: its failure only warns,
                    // and the task still counts as done because s_00.png exists.
                    try {
                      storage::mirror_png_with_prompt_sidecar(
                          opening, release / storage::COVER_LANDSCAPE_16X9);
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
    // A release cover is reused only when it is both registered as a user upload and present.
    // Anything else is regenerated on every run, including a cover generated earlier.
    const bool reuse = user_assets.count(std::string(name)) && exists(path);
    tasks.push_back(CoverTask{std::string(name), !reuse, [=, &release] {
                                if (reuse) {
                                  console::print(std::string(reuse_label) + path.string());
                                } else {
                                  generate_cover(prompt, title, subtitle, path, orientation);
                                  // The registration is cleared after generating, so a generated
                                  // file is not mistaken for an upload on a later run.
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

  // `done` and `failed` are shared by jobs that may finish on different threads. task.run stays
  // outside the lock so generations overlap, and only the bookkeeping is serialised. Progress
  // counts in completion order, for example "2/3".
  const std::size_t total = tasks.size();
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

  const std::size_t generating = static_cast<std::size_t>(
      std::count_if(tasks.begin(), tasks.end(), [](const CoverTask& t) { return t.generates; }));
  // With nothing to generate, every task runs inline in order. Otherwise the reuse tasks run first
  // and the generating ones go to the pool with a concurrency equal to their number.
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
    try {
      run_image_tasks(jobs, static_cast<int>(generating), ctx.cancel);
    } catch (const pipeline::ImageConcurrencyError& e) {
      console::print_err("");
      console::print_err(std::string("[covers] ⛔ 并发受限，任务终止：") + e.what());
      console::print_err(
          "  提示：封面与场景图共用全局出图并发上限，请等已有任务跑完后重试 covers 步骤。");
      throw PipelineExit(2);
    }
  }
  // The cancellation check comes before the failure report, so a cancelled run does not report its
  // unfinished covers as failures.
  production::check_cancel(ctx.cancel);

  if (!failed.empty()) {
    console::print_err("");
    console::print_err(fmt::format("[covers] ⛔ {}/{} 张封面生成失败：{}", failed.size(), total,
                                   text::join(failed, "、")));
    console::print_err("  请按上方「封面文生图失败」里的原因调整封面提示词或稍后重试，然后单独重跑 "
                       "covers 步骤补齐。");
    throw PipelineExit(2);
  }
  production::stage_end("covers");
}

// Returns 0 when every expected scene image exists. When some are missing and the user allowed an
// incomplete video, it returns the missing count; otherwise it throws PipelineExit(2). The
// expected count comes from the usable timeline when there is one, else from the number of
// prompts.
int check_scene_images_before_video(const pipeline::VideoRunContext& ctx) {
  const auto& prompts = ctx.topic.scene_image_prompts;
  const int expected =
      ctx.usable_timeline ? storage::expected_scene_count(*ctx.usable_timeline,
                                                          static_cast<int>(prompts.size()), prompts)
                          : static_cast<int>(prompts.size());
  const std::vector<std::string> missing =
      storage::missing_scene_image_names(ctx.dirs.images, expected);
  if (missing.empty()) return 0;
  // For 10 missing images this shows the first 8 names followed by a suffix that states the total
  // of 10.
  const std::string preview = join_names(missing, 8, fmt::format(" 等共 {} 张", missing.size()));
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
  throw PipelineExit(2);
}

// Scene paths are whatever matching files are on disk, so when the check above allowed gaps, the
// missing scenes are simply absent from the list. The opening image falls back to the 4:3 release
// cover; with neither present, the step fails with not_found.
void run_video_step(const pipeline::VideoRunContext& ctx) {
  production::stage_start("video", "合成横屏视频 (1920x1080) ...");
  check_scene_images_before_video(ctx);

  VideoRequest request;
  request.scene_paths = scene_images_on_disk(ctx.dirs.images);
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
  // A subtitle path is passed only when the file really exists, so a configured but absent
  // subtitle is silently omitted.
  if (ctx.subtitle_path && fs::is_regular_file(*ctx.subtitle_path, ec))
    request.subtitle_path = ctx.subtitle_path;
  request.scene_timeline_path = ctx.usable_timeline;
  request.bgm_path = templates::resolve_topic_bgm(ctx.dirs.root, ctx.channel);

  {
    // The slot is held only for the duration of compose_video; the inner scope releases it before
    // stage_end runs.
    const auto slot = pipeline::acquire_video_composition_slot();
    compose_video(request);
  }
  production::stage_end("video");
}

} // namespace tellvane::visuals
