#include "pipeline/run.h"

#include "pipeline/concurrency.h"
#include "pipeline/steps.h"
#include "pipeline/video_stem.h"
#include "production/retry_budget.h"
#include "production/stage_lines.h"
#include "storage/config.h"
#include "storage/release_assets.h"
#include "storage/scene_timeline_file.h"
#include "support/console.h"
#include "support/text.h"

#include <algorithm>
#include <cstdio>
#include <fmt/format.h>
#include <memory>

namespace tellvane::pipeline {

using production::BackgroundTask;
using production::stage_end;
using production::stage_start;

namespace {

const std::string kRule(60, '=');

void print(std::string_view line) {
  console::print(line);
}
// An empty line and the line, written at once so that parallel steps cannot split them.
void print_after_blank(std::string_view line) {
  console::print("\n" + std::string(line));
}

bool file_exists(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

void remove_step(std::vector<std::string>& steps, std::string_view step) {
  std::erase_if(steps, [&](const std::string& s) { return s == step; });
}

std::vector<std::string> dialogue_texts(const authoring::TopicData& topic) {
  std::vector<std::string> texts;
  texts.reserve(topic.dialogue.size());
  for (const auto& line : topic.dialogue)
    texts.push_back(line.text);
  return texts;
}

std::string or_global(const std::optional<std::string>& value) {
  return value ? *value : "跟随全局";
}

using BackgroundList = std::vector<std::unique_ptr<BackgroundWork>>;

struct BodyArgs {
  std::string topic;
  std::optional<std::string> template_key;
  std::vector<std::string> steps;
  bool parallel_child = false;
  CancelFlag cancel;
};

// One run of the driver body, shared by the main flow and its background children (which run the
// same body for fewer steps). Holds nothing mutable of its own, so the threads may share it.
class Driver {
public:
  Driver(const StepServices& services, bool allow_incomplete_video)
      : services_(services), allow_incomplete_video_(allow_incomplete_video) {}

  // The body with its own background work: when the body fails, whatever it started is
  // cancelled and awaited before the failure goes on, so no image task keeps running behind
  // a failed run.
  Json run_guarded(const BodyArgs& args) const {
    BackgroundList background;
    try {
      Json result = body(args, background);
      for (auto& work : background)
        if (!work->joined()) work->wait();
      return result;
    } catch (...) {
      for (auto& work : background)
        if (!work->joined()) work->cancel_and_wait();
      throw;
    }
  }

private:
  BackgroundWork& start_background(BackgroundList& background, const std::string& topic,
                                   const std::string& channel_key,
                                   std::vector<BackgroundSpec> specs) const {
    std::vector<BackgroundTask> tasks;
    for (auto& spec : specs) {
      tasks.push_back(
          {spec.name, [this, topic, channel_key, steps = spec.steps](const CancelFlag& cancel) {
             run_guarded(BodyArgs{topic, channel_key, steps, true, cancel});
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
    std::vector<std::string> steps = normalize_steps(args.steps, channel.is_article());

    if (has_step(steps, "article_rewrite") || has_step(steps, "article_review"))
      return require(services_.run_video_to_article, "article_rewrite")(args.topic, channel);

    if (channel.is_article()) {
      ArticleRunRequest request;
      request.topic_name = args.topic;
      request.channel = channel;
      request.steps = steps;
      request.parallel_child = args.parallel_child;
      request.cancel = args.cancel;
      request.start_background = [this, &background, topic = args.topic, channel_key = channel.key](
                                     std::vector<BackgroundSpec> specs) -> BackgroundWork& {
        return start_background(background, topic, channel_key, std::move(specs));
      };
      return require(services_.run_article, "article")(request);
    }
    return video_run(args, channel, std::move(steps), background);
  }

  template <typename F> static const F& require(const F& fn, std::string_view step) {
    if (!fn) throw StepUnavailable(step, "本程序未包含该步骤的模块");
    return fn;
  }

  Json video_run(const BodyArgs& args, const templates::ContentTemplate& channel,
                 std::vector<std::string> steps, BackgroundList& background) const {
    const storage::TopicDirs dirs = storage::ensure_topic_dirs(args.topic, channel.key);
    print(kRule);
    print(fmt::format("  {} · 视频生产流水线", channel.brand_name));
    print(fmt::format("  主题: {}", args.topic));
    print(fmt::format("  类型: {}", channel.name));
    print(fmt::format("  步骤: {}", text::join(steps, ", ")));
    print(kRule);

    const fs::path content_path = dirs.root / "content.md";
    const fs::path brief_path = dirs.root / "brief.md";
    if (has_step(steps, "content") || (!file_exists(content_path) && file_exists(brief_path))) {
      print_after_blank("[content] 生成 content.md ...");
      const std::string brief =
          require(services_.load_user_brief, "content")(args.topic, channel.key);
      require(services_.write_content_md, "content")(args.topic, brief, channel.key,
                                                     channel.prompt_path);
    }

    print_after_blank("[parse] 解析 content.md ...");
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

    VideoRunContext ctx;
    ctx.topic_name = args.topic;
    ctx.channel = channel;
    ctx.dirs = dirs;
    ctx.content_path = content_path;
    ctx.audio_path = dirs.audio / "podcast.mp3";
    ctx.srt_path = dirs.audio / "subtitles.srt";
    ctx.timeline_path = dirs.audio / "scene_timeline.json";
    ctx.video_stem =
        video_stem(topic.release_title(), args.topic, channel.release_tags, dirs.release);
    ctx.video_path = dirs.release / (ctx.video_stem + ".mp4");
    ctx.allow_incomplete_video = allow_incomplete_video_;
    ctx.cancel = args.cancel;
    ctx.generation_type = channel.tts_action.value_or(config::settings()->VOLC_TTS_ACTION);
    ctx.subtitle_path = ctx.srt_path;

    // Only with generation type 0 does the speech differ from the script, so only then may the
    // timeline choose the scenes.
    const bool apply_timeline = ctx.generation_type == 0;
    const TimelineMode timeline_mode =
        apply_timeline ? TimelineMode::full : TimelineMode::timing_only;
    // A new recognition invalidates the old timeline.
    bool timeline_usable = !has_step(steps, "subtitles") && file_exists(ctx.timeline_path);

    // Script-direct speech reads the script as written, so the images need not wait for it.
    BackgroundWork* script_direct_work = nullptr;
    const bool wants_images = has_step(steps, "images");
    const bool wants_covers = has_step(steps, "covers");
    if (has_step(steps, "audio") && (ctx.generation_type == 3 || ctx.generation_type == 4) &&
        (wants_images || wants_covers)) {
      const bool full = full_image_concurrency();
      std::vector<BackgroundSpec> specs;
      if (full) {
        for (std::string_view step : {"images", "covers"})
          if (has_step(steps, step)) specs.push_back({std::string(step), {std::string(step)}});
        print_after_blank("[parallel] 脚本直配：配音与场景图、封面图完全并发 ...");
      } else {
        BackgroundSpec combined;
        for (std::string_view step : {"images", "covers"})
          if (has_step(steps, step)) combined.steps.emplace_back(step);
        combined.name = text::join(combined.steps, "+");
        specs.push_back(std::move(combined));
        print_after_blank("[parallel] 脚本直配：配音与图片生成同时开始 ...");
      }
      script_direct_work = &start_background(background, args.topic, channel.key, std::move(specs));
      remove_step(steps, "images");
      remove_step(steps, "covers");
    }

    if (has_step(steps, "audio")) {
      check_cancel(args.cancel);
      run_audio(ctx, topic);
    }

    if (has_step(steps, "subtitles")) {
      check_cancel(args.cancel);
      stage_start("subtitles", "识别播客语音生成字幕 ...");
      try {
        require(services_.transcribe_to_srt, "subtitles")(ctx.audio_path, ctx.srt_path,
                                                          dialogue_texts(topic));
      } catch (const std::exception& e) {
        if (must_not_downgrade(e)) throw;
        print(fmt::format("  警告：语音识别失败，将跳过字幕叠加。原因: {}", e.what()));
        ctx.subtitle_path.reset();
      }
      if (file_exists(ctx.srt_path) && !topic.scene_image_prompts.empty()) {
        try {
          require(services_.build_scene_timeline,
                  "subtitles")(ctx.audio_path, ctx.srt_path, topic.scene_image_prompts,
                               ctx.timeline_path, dialogue_texts(topic), timeline_mode);
          timeline_usable = file_exists(ctx.timeline_path);
        } catch (const std::exception& e) {
          if (must_not_downgrade(e)) throw;
          print(fmt::format("  警告：场景时间轴生成失败，将回退到均分模式。原因: {}", e.what()));
        }
      }
      stage_end("subtitles");
    }

    if (script_direct_work) script_direct_work->wait();

    // A timeline planned for an earlier version of the script would time scenes that no longer
    // exist; it is dropped in either mode, but only type 0 takes its scene choice. One that a
    // new recognition invalidated (and that could not be planned again) chooses nothing either:
    // its choice was made for speech that may no longer be there.
    if (timeline_usable && file_exists(ctx.timeline_path)) {
      auto aligned =
          storage::scene_prompts_from_timeline(ctx.timeline_path, topic.scene_image_prompts);
      if (!aligned) {
        timeline_usable = false;
        print("  [scene_timeline] 旧时间轴含有不属于当前 content.md 的提示词，本次改用 content.md "
              "候选");
      } else if (apply_timeline && !aligned->empty()) {
        if (*aligned != topic.scene_image_prompts)
          print(fmt::format("  [scene_timeline] 使用对齐后的场景图列表：候选 {} 张 → 最终 {} 张",
                            topic.scene_image_prompts.size(), aligned->size()));
        topic.scene_image_prompts = std::move(*aligned);
      }
    }
    if (timeline_usable && file_exists(ctx.timeline_path)) ctx.usable_timeline = ctx.timeline_path;

    const bool pending = std::any_of(background.begin(), background.end(),
                                     [](const auto& work) { return !work->joined(); });
    if (!pending && has_step(steps, "images") && has_step(steps, "covers") &&
        full_image_concurrency()) {
      print_after_blank("[parallel] GPT-Image-2 完全并发：场景图与封面图同时生成 ...");
      start_background(background, args.topic, channel.key, {{"covers", {"covers"}}});
      remove_step(steps, "covers");
    }

    ctx.topic = std::move(topic);
    if (has_step(steps, "images")) {
      check_cancel(args.cancel);
      require(services_.run_images_step, "images")(ctx);
    }
    for (auto& work : background)
      if (!work->joined()) work->wait();
    if (has_step(steps, "covers")) {
      check_cancel(args.cancel);
      require(services_.run_covers_step, "covers")(ctx);
    }
    if (has_step(steps, "video")) {
      check_cancel(args.cancel);
      require(services_.run_video_step, "video")(ctx);
    }

    const fs::path cover_landscape = dirs.release / std::string(storage::COVER_LANDSCAPE_4X3);
    const fs::path cover_portrait = dirs.release / std::string(storage::COVER_PORTRAIT_3X4);
    const fs::path scene_intro = dirs.images / "s_00.png";
    if (!args.parallel_child) {
      print_after_blank(kRule);
      print("  全部完成!");
      print(fmt::format("  4 比 3 横屏封面（发布）: {}", cover_landscape.string()));
      print(fmt::format("  3 比 4 竖屏封面（发布）: {}", cover_portrait.string()));
      print(fmt::format("  视频开篇图:             {}", scene_intro.string()));
      print(fmt::format("  视频（发布）:           {}", ctx.video_path.string()));
      print(fmt::format("  投稿目录:               {}", dirs.release.string()));
      print(kRule);
    }

    Json result = Json::object();
    result["content"] = content_path.string();
    result["audio"] = ctx.audio_path.string();
    result["cover_landscape"] = cover_landscape.string();
    result["cover_portrait"] = cover_portrait.string();
    result["scene_intro"] = scene_intro.string();
    if (ctx.subtitle_path) result["subtitle"] = ctx.subtitle_path->string();
    if (ctx.usable_timeline) result["scene_timeline"] = ctx.usable_timeline->string();
    result["video"] = ctx.video_path.string();
    result["release"] = dirs.release.string();
    return result;
  }

  void run_audio(const VideoRunContext& ctx, const authoring::TopicData& topic) const {
    const auto& channel = ctx.channel;
    stage_start("audio", "生成播客音频 ...");
    const PodcastOverrides overrides{channel.voice_mode,    channel.tts_speaker_1,
                                     channel.tts_speaker_2, channel.tts_random_order,
                                     channel.tts_action,    channel.tts_speech_rate};
    if (overrides.any()) {
      print(fmt::format(
          "  频道「{}」自带语音配置：模式={} 音色1={} 音色2={} 随机起始={} 生成类型={} 语速={}",
          channel.key, or_global(overrides.voice_mode), or_global(overrides.speaker_1),
          or_global(overrides.speaker_2),
          overrides.random_order ? (*overrides.random_order ? "True" : "False") : "跟随全局",
          overrides.action ? std::to_string(*overrides.action) : "跟随全局",
          overrides.speech_rate ? fmt::format("{:.2f}x", *overrides.speech_rate) : "跟随全局"));
    }
    const bool seedtts = channel.tts_engine == "seedtts";
    const bool single_voice = seedtts && channel.voice_mode == "single";
    if (seedtts && !single_voice)
      print(fmt::format("  频道「{}」配了 tts_engine=seedtts 但 voice_mode 不是 "
                        "single，语音指令仅支持单人，已回落到播客通道。",
                        channel.key));
    if (single_voice) {
      std::string instruction = text::strip(topic.voice_instruction);
      std::string source = "content.md";
      if (instruction.empty()) {
        instruction = text::strip(channel.tts_voice_instruction.value_or(""));
        source = instruction.empty() ? "无" : "频道默认";
      }
      const std::string speaker =
          channel.tts_speaker_1.value_or(config::settings()->VOLC_TTS_SPEAKER_1);
      print(fmt::format("  频道「{}」启用语音指令配音（seed-tts-2.0 单人），指令来源={}",
                        channel.key, source));
      require(services_.generate_single_voice, "audio")(topic.dialogue, ctx.audio_path, speaker,
                                                        instruction, channel.tts_speech_rate);
    } else {
      require(services_.generate_podcast, "audio")(topic.full_dialogue_text(), ctx.audio_path,
                                                   topic.dialogue, overrides);
    }
    stage_end("audio");
  }

  bool full_image_concurrency() const {
    return services_.is_full_image_concurrency && services_.is_full_image_concurrency();
  }

  // Recognition and timeline failures only cost the subtitles or the timing, but these must
  // still end the run: a used-up budget means stop paying, and the others are stops already
  // decided or explained.
  static bool must_not_downgrade(const std::exception& e) { return ends_run(kind_of(e)); }

  const StepServices& services_;
  bool allow_incomplete_video_;
};

} // namespace

std::string_view timeline_mode_name(TimelineMode mode) {
  return mode == TimelineMode::full ? "full" : "timing_only";
}

Json run_pipeline(const std::string& topic_name, const std::optional<std::string>& template_key,
                  const std::vector<std::string>& steps, bool allow_incomplete_video,
                  const StepServices& services) {
  production::ProductionRun budget;
  const Driver driver(services, allow_incomplete_video);
  try {
    return driver.run_guarded(BodyArgs{topic_name, template_key, steps, false, nullptr});
  } catch (const std::exception& e) {
    if (kind_of(e) != ErrorKind::budget) throw;
    console::print_err("");
    console::print_err(std::string("[retry-budget] ⛔ ") + e.what());
    throw PipelineExit(2);
  }
}

int pipeline_main(const std::vector<std::string>& args, const StepServices& services) {
  const ParsedPipelineCommand command = parse_pipeline_command(args);
  if (!command.out.empty()) {
    std::fputs(command.out.c_str(), stdout);
    std::fflush(stdout);
  }
  if (!command.err.empty()) {
    std::fputs(command.err.c_str(), stderr);
    std::fflush(stderr);
  }
  if (!command.args) return command.exit_status;
  const PipelineArgs& a = *command.args;
  try {
    config::load();
    run_pipeline(a.topic_name, a.template_key, a.steps, a.allow_incomplete_video, services);
    return 0;
  } catch (const PipelineExit& e) {
    return e.status();
  } catch (const ImageConcurrencyError& e) {
    // The image steps explain busy slots themselves; this is the last line of defence for a
    // caller that let the error through.
    console::print_err("");
    console::print_err(std::string("⛔ 并发受限，任务终止：") + e.what());
    return 2;
  } catch (const std::exception& e) {
    console::print_err(std::string("运行失败: ") + e.what());
    return 1;
  }
}

} // namespace tellvane::pipeline
