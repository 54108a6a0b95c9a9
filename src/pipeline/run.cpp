#include "pipeline/run.h"

#include "pipeline/step_audio.h"
#include "pipeline/step_content.h"
#include "pipeline/step_subtitles.h"
#include "pipeline/video_stem.h"
#include "production/command_line.h"
#include "production/production_errors.h"
#include "production/retry_budget.h"
#include "production/stage_lines.h"
#include "production/steps.h"
#include "storage/config.h"
#include "storage/release_assets.h"
#include "storage/scene_timeline_file.h"
#include "support/console.h"
#include "support/files.h"
#include "support/text.h"

#include <algorithm>
#include <cstdio>
#include <fmt/format.h>
#include <memory>

namespace tellvane::pipeline {

using production::BackgroundTask;
using production::BackgroundWork;
using production::CancelFlag;
using production::check_cancel;
using production::has_step;
using production::section_line;
using visuals::TimelineMode;

namespace {

const std::string kRule(60, '=');

void print(std::string_view line) {
  console::print(line);
}

bool file_exists(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

void remove_step(std::vector<std::string>& steps, std::string_view step) {
  std::erase_if(steps, [&](const std::string& s) { return s == step; });
}

// A run killed while it replaced a file leaves that write's temporary beside it; the next run
// of the topic clears them so the folder holds only whole products.
void sweep_unfinished_writes(const std::filesystem::path& topic_folder) {
  if (const std::size_t removed = files::remove_unfinished_writes(topic_folder))
    print(fmt::format("已清理 {} 个中断写入留下的临时文件", removed));
}

void print_banner(const templates::ContentTemplate& channel, const std::string& topic,
                  const std::vector<std::string>& steps) {
  print(kRule);
  print(fmt::format("  {} · 视频生产流水线", channel.brand_name));
  print(fmt::format("  主题: {}", topic));
  print(fmt::format("  类型: {}", channel.name));
  print(fmt::format("  步骤: {}", text::join(steps, ", ")));
  print(kRule);
}

// The script of the topic, with the lines that tell the user what it holds.
authoring::TopicData parse_script(const fs::path& content_path,
                                  const templates::ContentTemplate& channel) {
  section_line("[parse] 解析 content.md ...");
  if (!file_exists(content_path))
    throw Error(ErrorKind::not_found,
                fmt::format("找不到 {}，请先生成或编辑 content.md", content_path.string()));
  const bool single_voice = channel.tts_engine == "seedtts" && channel.voice_mode == "single";
  authoring::TopicData topic = authoring::parse_topic(content_path, single_voice);
  print(fmt::format("  标题: {}", topic.title));
  print(fmt::format("  对话行数: {}", topic.dialogue.size()));
  print(fmt::format("  场景图数量: {}", topic.scene_image_prompts.size()));
  print(fmt::format("  重点字幕: {} 条", topic.highlights.size()));
  if (topic.dialogue.empty())
    throw Error(ErrorKind::invalid, "对话脚本为空，请检查 content.md 格式");
  std::size_t chars = 0;
  for (const auto& line : topic.dialogue)
    chars += text::cp_length(line.text);
  print(fmt::format("  口播字数: {} 字（预估约 {:.1f} 分钟）", chars,
                    static_cast<double>(chars) / 290.0));
  if (topic.scene_image_prompts.size() > 8)
    print(fmt::format("  提示：场景图 {} 张偏多，建议控制在 6~8 张",
                      topic.scene_image_prompts.size()));
  return topic;
}

// A timeline planned for an earlier version of the script would time scenes that no longer
// exist; it is dropped in either mode, but only a timeline that may choose the scenes replaces
// the script's list with its own. Returns whether the timeline is still usable.
bool align_with_timeline(const VideoRunContext& ctx, authoring::TopicData& topic,
                         bool timeline_chooses_scenes) {
  auto aligned = storage::scene_prompts_from_timeline(ctx.timeline_path, topic.scene_image_prompts);
  if (!aligned) {
    print(
        "  [scene_timeline] 旧时间轴含有不属于当前 content.md 的提示词，本次改用 content.md 候选");
    return false;
  }
  if (timeline_chooses_scenes && !aligned->empty()) {
    if (*aligned != topic.scene_image_prompts)
      print(fmt::format("  [scene_timeline] 使用对齐后的场景图列表：候选 {} 张 → 最终 {} 张",
                        topic.scene_image_prompts.size(), aligned->size()));
    topic.scene_image_prompts = std::move(*aligned);
  }
  return true;
}

struct ReleasePaths {
  fs::path cover_landscape, cover_portrait, scene_intro;

  explicit ReleasePaths(const storage::TopicDirs& dirs)
      : cover_landscape(dirs.release / std::string(storage::COVER_LANDSCAPE_4X3)),
        cover_portrait(dirs.release / std::string(storage::COVER_PORTRAIT_3X4)),
        scene_intro(dirs.images / "s_00.png") {}
};

void print_summary(const VideoRunContext& ctx) {
  const ReleasePaths paths(ctx.dirs);
  section_line(kRule);
  print("  全部完成!");
  print(fmt::format("  4 比 3 横屏封面（发布）: {}", paths.cover_landscape.string()));
  print(fmt::format("  3 比 4 竖屏封面（发布）: {}", paths.cover_portrait.string()));
  print(fmt::format("  视频开篇图:             {}", paths.scene_intro.string()));
  print(fmt::format("  视频（发布）:           {}", ctx.video_path.string()));
  print(fmt::format("  投稿目录:               {}", ctx.dirs.release.string()));
  print(kRule);
}

Json video_products(const VideoRunContext& ctx) {
  const ReleasePaths paths(ctx.dirs);
  Json result = Json::object();
  result["content"] = ctx.content_path.string();
  result["audio"] = ctx.audio_path.string();
  result["cover_landscape"] = paths.cover_landscape.string();
  result["cover_portrait"] = paths.cover_portrait.string();
  result["scene_intro"] = paths.scene_intro.string();
  if (ctx.subtitle_path) result["subtitle"] = ctx.subtitle_path->string();
  if (ctx.usable_timeline) result["scene_timeline"] = ctx.usable_timeline->string();
  result["video"] = ctx.video_path.string();
  result["release"] = ctx.dirs.release.string();
  return result;
}

using BackgroundList = std::vector<std::unique_ptr<BackgroundWork>>;

// Members all have initialisers, so callers name only what they set.
struct BodyArgs {
  std::string topic = {};
  std::optional<std::string> template_key = {};
  std::vector<std::string> steps = {};
  bool parallel_child = false;
  CancelFlag cancel = {};
};

// One run of the driver body, shared by the main flow and its background children (which run the
// same body for fewer steps). Holds nothing mutable of its own, so the threads may share it.
class Driver {
public:
  Driver(StepWork& work, bool allow_incomplete_video)
      : work_(work), allow_incomplete_video_(allow_incomplete_video) {}

  // The body with its own background work: when the body fails, whatever it started is
  // cancelled and awaited before the failure goes on, so no image task keeps running behind
  // a failed run.
  Json run_guarded(const BodyArgs& args) const {
    BackgroundList background;
    try {
      Json result = body(args, background);
      wait_for_all(background);
      return result;
    } catch (...) {
      for (auto& work : background)
        if (!work->joined()) work->cancel_and_wait();
      throw;
    }
  }

private:
  static void wait_for_all(BackgroundList& background) {
    for (auto& work : background)
      if (!work->joined()) work->wait();
  }

  BackgroundWork& start_background(BackgroundList& background, const std::string& topic,
                                   const std::string& channel_key,
                                   std::vector<BackgroundSpec> specs) const {
    std::vector<BackgroundTask> tasks;
    for (auto& spec : specs) {
      tasks.push_back(
          {spec.name, [this, topic, channel_key, steps = spec.steps](const CancelFlag& cancel) {
             run_guarded(BodyArgs{.topic = topic,
                                  .template_key = channel_key,
                                  .steps = steps,
                                  .parallel_child = true,
                                  .cancel = cancel});
           }});
    }
    background.push_back(std::make_unique<BackgroundWork>(std::move(tasks)));
    background.back()->start();
    return *background.back();
  }

  Json body(const BodyArgs& args, BackgroundList& background) const {
    check_cancel(args.cancel);
    const std::string key = storage::infer_template_key(args.topic, args.template_key);
    const templates::ContentTemplate channel = templates::get_template(key);
    std::vector<std::string> steps = production::normalize_steps(args.steps, channel.is_article());
    if (!args.parallel_child) sweep_unfinished_writes(storage::topic_dir(args.topic, channel.key));

    if (has_step(steps, "article_rewrite") || has_step(steps, "article_review"))
      return work_.video_to_article(args.topic, channel);
    if (channel.is_article()) return article_run(args, channel, std::move(steps), background);
    return video_run(args, channel, std::move(steps), background);
  }

  Json article_run(const BodyArgs& args, const templates::ContentTemplate& channel,
                   std::vector<std::string> steps, BackgroundList& background) const {
    ArticleRunRequest request;
    request.topic_name = args.topic;
    request.channel = channel;
    request.steps = std::move(steps);
    request.parallel_child = args.parallel_child;
    request.cancel = args.cancel;
    request.start_background = [this, &background, topic = args.topic, channel_key = channel.key](
                                   std::vector<BackgroundSpec> specs) -> BackgroundWork& {
      return start_background(background, topic, channel_key, std::move(specs));
    };
    return work_.article(request);
  }

  VideoRunContext make_context(const BodyArgs& args, const templates::ContentTemplate& channel,
                               const storage::TopicDirs& dirs,
                               const authoring::TopicData& topic) const {
    VideoRunContext ctx;
    ctx.topic_name = args.topic;
    ctx.channel = channel;
    ctx.dirs = dirs;
    ctx.content_path = dirs.root / "content.md";
    ctx.audio_path = dirs.spoken_audio();
    ctx.srt_path = dirs.subtitles();
    ctx.timeline_path = dirs.audio / "scene_timeline.json";
    ctx.video_stem =
        video_stem(topic.release_title(), args.topic, channel.release_tags, dirs.release);
    ctx.video_path = dirs.release / (ctx.video_stem + ".mp4");
    ctx.allow_incomplete_video = allow_incomplete_video_;
    ctx.cancel = args.cancel;
    ctx.generation_type = channel.tts_action.value_or(config::settings()->VOLC_TTS_ACTION);
    ctx.subtitle_path = ctx.srt_path;
    return ctx;
  }

  // Script-direct speech (generation types 3 and 4) reads the script as written, so the images
  // and covers need not wait for it: they start in the background and leave `steps`. Returns
  // the work started, or nothing.
  BackgroundWork* start_beside_script_direct_speech(const VideoRunContext& ctx,
                                                    std::vector<std::string>& steps,
                                                    BackgroundList& background) const {
    const bool script_direct = ctx.generation_type == 3 || ctx.generation_type == 4;
    if (!has_step(steps, "audio") || !script_direct ||
        !(has_step(steps, "images") || has_step(steps, "covers")))
      return nullptr;
    std::vector<BackgroundSpec> specs;
    if (work_.full_image_concurrency()) {
      for (std::string_view step : {"images", "covers"})
        if (has_step(steps, step)) specs.push_back({std::string(step), {std::string(step)}});
      section_line("[parallel] 脚本直配：配音与场景图、封面图完全并发 ...");
    } else {
      BackgroundSpec combined;
      for (std::string_view step : {"images", "covers"})
        if (has_step(steps, step)) combined.steps.emplace_back(step);
      combined.name = text::join(combined.steps, "+");
      specs.push_back(std::move(combined));
      section_line("[parallel] 脚本直配：配音与图片生成同时开始 ...");
    }
    remove_step(steps, "images");
    remove_step(steps, "covers");
    return &start_background(background, ctx.topic_name, ctx.channel.key, std::move(specs));
  }

  // With every image allowed at once, the covers go beside the scene images.
  void start_covers_beside_images(const VideoRunContext& ctx, std::vector<std::string>& steps,
                                  BackgroundList& background) const {
    const bool pending = std::any_of(background.begin(), background.end(),
                                     [](const auto& work) { return !work->joined(); });
    if (pending || !has_step(steps, "images") || !has_step(steps, "covers") ||
        !work_.full_image_concurrency())
      return;
    section_line("[parallel] GPT-Image-2 完全并发：场景图与封面图同时生成 ...");
    start_background(background, ctx.topic_name, ctx.channel.key, {{"covers", {"covers"}}});
    remove_step(steps, "covers");
  }

  void run_image_and_video_steps(const VideoRunContext& ctx, const std::vector<std::string>& steps,
                                 BackgroundList& background) const {
    if (has_step(steps, "images")) {
      check_cancel(ctx.cancel);
      work_.images(ctx);
    }
    wait_for_all(background);
    if (has_step(steps, "covers")) {
      check_cancel(ctx.cancel);
      work_.covers(ctx);
    }
    if (has_step(steps, "video")) {
      check_cancel(ctx.cancel);
      work_.video(ctx);
    }
  }

  Json video_run(const BodyArgs& args, const templates::ContentTemplate& channel,
                 std::vector<std::string> steps, BackgroundList& background) const {
    const storage::TopicDirs dirs = storage::ensure_topic_dirs(args.topic, channel.key);
    print_banner(channel, args.topic, steps);

    if (script_due(steps, dirs.root)) run_content_step(args.topic, channel, work_);
    authoring::TopicData topic = parse_script(dirs.root / "content.md", channel);
    VideoRunContext ctx = make_context(args, channel, dirs, topic);

    // Only with generation type 0 does the speech differ from the script, so only then may the
    // timeline choose the scenes.
    const bool timeline_chooses_scenes = ctx.generation_type == 0;
    // A new recognition invalidates the old timeline.
    bool timeline_usable = !has_step(steps, "subtitles") && file_exists(ctx.timeline_path);

    BackgroundWork* beside_speech = start_beside_script_direct_speech(ctx, steps, background);
    if (has_step(steps, "audio")) {
      check_cancel(args.cancel);
      run_audio_step(ctx, topic, work_);
    }
    if (has_step(steps, "subtitles"))
      timeline_usable = run_subtitles_step(
          ctx, topic, timeline_chooses_scenes ? TimelineMode::full : TimelineMode::timing_only,
          work_);
    if (beside_speech) beside_speech->wait();

    // One that a new recognition invalidated (and that could not be planned again) chooses
    // nothing either: its choice was made for speech that may no longer be there.
    if (timeline_usable && file_exists(ctx.timeline_path))
      timeline_usable = align_with_timeline(ctx, topic, timeline_chooses_scenes);
    if (timeline_usable && file_exists(ctx.timeline_path)) ctx.usable_timeline = ctx.timeline_path;

    start_covers_beside_images(ctx, steps, background);
    ctx.topic = std::move(topic);
    run_image_and_video_steps(ctx, steps, background);

    if (!args.parallel_child) print_summary(ctx);
    return video_products(ctx);
  }

  StepWork& work_;
  bool allow_incomplete_video_;
};

} // namespace

Json run_pipeline(const std::string& topic_name, const std::optional<std::string>& template_key,
                  const std::vector<std::string>& steps, bool allow_incomplete_video,
                  StepWork& work) {
  production::ProductionRun budget;
  const Driver driver(work, allow_incomplete_video);
  try {
    return driver.run_guarded(
        BodyArgs{.topic = topic_name, .template_key = template_key, .steps = steps});
  } catch (const std::exception& e) {
    if (kind_of(e) != ErrorKind::budget) throw;
    console::print_err("");
    console::print_err(std::string("[retry-budget] ⛔ ") + e.what());
    throw production::PipelineExit(2);
  }
}

int pipeline_main(const std::vector<std::string>& args, StepWork& work) {
  const production::ParsedPipelineCommand command = production::parse_pipeline_command(args);
  if (!command.out.empty()) {
    std::fputs(command.out.c_str(), stdout);
    std::fflush(stdout);
  }
  if (!command.err.empty()) {
    std::fputs(command.err.c_str(), stderr);
    std::fflush(stderr);
  }
  if (!command.args) return command.exit_status;
  const production::PipelineArgs& a = *command.args;
  try {
    config::load();
    run_pipeline(a.topic_name, a.template_key, a.steps, a.allow_incomplete_video, work);
    return 0;
  } catch (const production::PipelineExit& e) {
    return e.status();
  } catch (const std::exception& e) {
    if (kind_of(e) == ErrorKind::busy) {
      // The image steps explain busy slots themselves; this is the last line of defence for a
      // caller that let the error through.
      console::print_err("");
      console::print_err(std::string("⛔ 并发受限，任务终止：") + e.what());
      return 2;
    }
    console::print_err(std::string("运行失败: ") + e.what());
    return 1;
  }
}

int pipeline_main(const std::vector<std::string>& args) {
  ProductionStepWork work;
  return pipeline_main(args, work);
}

} // namespace tellvane::pipeline
