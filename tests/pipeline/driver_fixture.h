#pragma once

// A user home with channels and a topic, and step doubles that record what the driver asked
// of them, for driving the pipeline in this process.

#include "common/capture.h"
#include "common/temp_dir.h"
#include "pipeline/run.h"
#include "production/stage_lines.h"
#include "storage/config.h"
#include "support/environment.h"
#include "support/json_file.h"

#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <pthread.h>
#include <string>
#include <vector>

namespace tellvane::pipeline::testing {

namespace fs = std::filesystem;
using production::stage_end;
using production::stage_start;
using tellvane::testing::capture_output;
using tellvane::testing::Captured;
using tellvane::testing::TempDir;
using tellvane::testing::write_file;
using visuals::TimelineMode;

inline constexpr const char* kTopic = "黄州四年";
inline constexpr const char* kVideoChannel = "视频频道";
inline constexpr const char* kArticleChannel = "图文频道";

// A topic script with `dialogue` lines and `scenes` scene prompts ("场景一", "场景二", …).
inline std::string script(int dialogue = 2, int scenes = 3, const std::string& meta_extra = "") {
  std::string s =
      "# 苏轼在黄州\n\n## Meta\n- 推荐发布标题: 苏轼的黄州四年\n" + meta_extra + "\n## 对话脚本\n";
  for (int i = 1; i <= dialogue; ++i)
    s += fmt::format("【{}】第{}句台词。\n", i % 2 ? "男" : "女", i);
  s += "\n## 重点字幕\n1. 乌台诗案\n\n## 图片提示词\n### 横屏封面图\n江边文人\n\n### "
       "竖屏封面图\n文人背影\n\n### 场景图\n";
  for (int i = 1; i <= scenes; ++i)
    s += fmt::format("{}. 场景{}\n", i, i);
  return s;
}

inline std::vector<std::string> scene_prompts(std::initializer_list<int> numbers) {
  std::vector<std::string> out;
  for (int n : numbers)
    out.push_back(fmt::format("场景{}", n));
  return out;
}

inline std::vector<std::string> concat(std::vector<std::string> a,
                                       const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Writes a scene timeline whose scenes carry the given prompts.
inline void write_timeline(const fs::path& path, const std::vector<std::string>& prompts) {
  Json scenes = Json::array();
  for (std::size_t i = 0; i < prompts.size(); ++i)
    scenes.push_back(
        {{"index", i + 1}, {"prompt", prompts[i]}, {"start", i * 5.0}, {"end", (i + 1) * 5.0}});
  json_file::write(path, Json{{"scenes", scenes}});
}

inline std::string thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// The doubles. Every call is logged by name; hooks shape the behaviour of a call (wait at a
// gate, fail, spend retries). Calls may come from several threads at once.
class StepDoubles final : public StepWork {
public:
  bool full_concurrency = false;
  std::function<void()> on_podcast, on_single_voice, on_transcribe, on_timeline;
  std::function<void(const VideoRunContext&)> on_images, on_covers, on_video;
  std::function<Json(const ArticleRunRequest&)> on_article;
  // What the timeline double writes; nothing: it writes no file.
  std::optional<std::vector<std::string>> timeline_prompts;

  void log(const std::string& event) {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  int count(const std::string& event) {
    auto e = events();
    return static_cast<int>(std::count(e.begin(), e.end(), event));
  }
  // Index of the first occurrence, -1 when absent.
  int index(const std::string& event) {
    auto e = events();
    auto it = std::find(e.begin(), e.end(), event);
    return it == e.end() ? -1 : static_cast<int>(it - e.begin());
  }

  // What the calls were given (the last call of each kind).
  struct Seen {
    std::string dialogue_text;
    speech::PodcastOverrides overrides;
    std::vector<authoring::DialogueLine> single_voice_lines;
    std::string speaker, instruction;
    std::optional<double> speech_rate;
    std::vector<std::string> recognition_context;
    TimelineMode timeline_mode = TimelineMode::full;
    std::vector<std::string> timeline_prompts;
    std::optional<VideoRunContext> images, covers, video;
    std::vector<ArticleRunRequest> article_requests;
    std::string brief;
    fs::path prompt_path;
  };
  Seen seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  std::string load_user_brief(const std::string& topic, const std::string& channel) override {
    log("brief");
    return "素材：" + topic + "@" + channel;
  }
  void write_content_md(const std::string& topic, const std::string& brief,
                        const std::string& channel, const fs::path& prompt_path) override {
    log("write_content");
    remember([&](Seen& seen) {
      seen.brief = brief;
      seen.prompt_path = prompt_path;
    });
    write_file(storage::topic_dir(topic, channel) / "content.md", script());
  }
  void generate_podcast(const std::string& text, const fs::path& out,
                        const std::vector<authoring::DialogueLine>&,
                        const speech::PodcastOverrides& overrides) override {
    log("podcast");
    remember([&](Seen& seen) {
      seen.dialogue_text = text;
      seen.overrides = overrides;
    });
    if (on_podcast) on_podcast();
    write_file(out, "mp3");
  }
  void generate_single_voice(const std::vector<authoring::DialogueLine>& lines, const fs::path& out,
                             const std::string& speaker, const std::string& instruction,
                             std::optional<double> rate) override {
    log("single_voice");
    remember([&](Seen& seen) {
      seen.single_voice_lines = lines;
      seen.speaker = speaker;
      seen.instruction = instruction;
      seen.speech_rate = rate;
    });
    if (on_single_voice) on_single_voice();
    write_file(out, "mp3");
  }
  void transcribe_to_srt(const fs::path&, const fs::path& srt,
                         const std::vector<std::string>& context) override {
    log("transcribe");
    remember([&](Seen& seen) { seen.recognition_context = context; });
    if (on_transcribe) on_transcribe();
    write_file(srt, "1\n00:00:00,000 --> 00:00:01,000\n第1句台词。\n");
  }
  void build_scene_timeline(const fs::path&, const fs::path&,
                            const std::vector<std::string>& prompts, const fs::path& out,
                            const std::vector<std::string>&, TimelineMode mode) override {
    log("timeline");
    remember([&](Seen& seen) {
      seen.timeline_mode = mode;
      seen.timeline_prompts = prompts;
    });
    if (on_timeline) on_timeline();
    if (timeline_prompts) write_timeline(out, *timeline_prompts);
  }
  bool full_image_concurrency() override { return full_concurrency; }
  void images(const VideoRunContext& ctx) override {
    log("images");
    remember([&](Seen& seen) { seen.images = ctx; });
    stage_start("images", "生成场景图 ...");
    if (on_images) on_images(ctx);
    stage_end("images");
  }
  void covers(const VideoRunContext& ctx) override {
    log("covers");
    remember([&](Seen& seen) { seen.covers = ctx; });
    stage_start("covers", "生成视频开篇 s_00 / 4:3 横屏封面 / 3:4 竖屏封面 ...");
    if (on_covers) on_covers(ctx);
    stage_end("covers");
  }
  void video(const VideoRunContext& ctx) override {
    log("video");
    remember([&](Seen& seen) { seen.video = ctx; });
    stage_start("video", "合成横屏视频 (1920x1080) ...");
    if (on_video) on_video(ctx);
    stage_end("video");
  }
  Json article(const ArticleRunRequest& request) override {
    log("article");
    remember([&](Seen& seen) { seen.article_requests.push_back(request); });
    return on_article ? on_article(request) : Json{{"release", "发布"}};
  }
  Json video_to_article(const std::string& topic,
                        const templates::ContentTemplate& channel) override {
    log("video_to_article");
    return Json{{"topic", topic}, {"channel", channel.key}};
  }

private:
  template <typename F> void remember(F&& f) {
    std::lock_guard lock(mutex_);
    f(seen_);
  }
  std::mutex mutex_;
  std::vector<std::string> events_;
  Seen seen_;
};

struct RunOutcome {
  int status = -1;
  Captured output;

  std::vector<std::string> out_lines() const { return output.out_lines(); }
  std::vector<std::string> err_lines() const { return output.err_lines(); }
  int out_count(const std::string& line) const {
    auto lines = out_lines();
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
  }
  bool out_has(const std::string& line) const { return out_count(line) > 0; }
  bool err_has(const std::string& line) const {
    auto lines = err_lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
};

// A user home with a video channel (script-direct or summary speech, as the test needs) and an
// article channel, loaded as this process's configuration.
class PipelineTest : public ::testing::Test {
protected:
  void SetUp() override {
    environment::set("VIDEO_MAKER_HOME", home_.path().string());
    // Every key the tests depend on is written, because loading copies the file into the
    // process environment, where the previous test's values would otherwise linger.
    write_file(home_ / ".env",
               "VOLC_TTS_ACTION=0\nVOLC_TTS_SPEAKER_1=全局音色\nDEFAULT_TEMPLATE=视频频道\n"
               "IMAGE_PROVIDER=ark\nGPT_IMAGE_CONCURRENCY=5\n");
    add_channel(kVideoChannel, R"("name": "历史频道", "brand_name": "青简")");
    add_channel(kArticleChannel, R"("mode": "article")");
    config::load();
  }

  // `members` go into the manifest beside "release_tags".
  void add_channel(const std::string& key, const std::string& members = "") {
    tellvane::testing::make_channel(home_ / "模板文件", key,
                                    "{\"release_tags\": \"#历史\"" +
                                        (members.empty() ? "" : ", " + members) + "}");
    config::load();
  }

  fs::path topic_root(const std::string& channel = kVideoChannel) const {
    return home_.path() / "产物" / channel / kTopic;
  }
  void write_script(const std::string& text, const std::string& channel = kVideoChannel) {
    write_file(topic_root(channel) / "content.md", text);
  }

  RunOutcome run(std::vector<std::string> args) { return run(std::move(args), steps); }
  RunOutcome run(std::vector<std::string> args, StepDoubles& doubles) {
    RunOutcome outcome;
    outcome.output = capture_output([&] { outcome.status = pipeline_main(args, doubles); });
    return outcome;
  }
  // The topic with the given steps on the given channel.
  RunOutcome run_steps(const std::vector<std::string>& step_names,
                       const std::string& channel = kVideoChannel) {
    std::vector<std::string> args = {kTopic, "--template", channel, "--steps"};
    args.insert(args.end(), step_names.begin(), step_names.end());
    return run(args);
  }

  TempDir home_;
  StepDoubles steps;
};

} // namespace tellvane::pipeline::testing
