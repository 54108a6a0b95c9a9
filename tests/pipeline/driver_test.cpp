// The pipeline driver's sequential behaviour: which steps run in which order, what each step is
// handed, the lines of the output protocol and the exit statuses.

#include "pipeline/driver_fixture.h"
#include "pipeline/video_stem.h"
#include "production/retry_budget.h"
#include "production/steps.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace tellvane::pipeline::testing {
namespace {

using production::has_step;
using production::try_consume_retry;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

const std::string kRule(60, '=');

TEST_F(PipelineTest, AVideoRunPrintsItsBannerParseLinesAndEndBanner) {
  write_script(script());
  const RunOutcome r = run_steps({"video"});
  ASSERT_EQ(r.status, 0) << r.output.err;
  const auto video = steps.seen().video;
  ASSERT_TRUE(video.has_value());
  const fs::path release = topic_root() / "发布";
  EXPECT_EQ(video->video_path, release / (video->video_stem + ".mp4"));
  EXPECT_THAT(
      r.out_lines(),
      ElementsAre(
          kRule, "  青简 · 视频生产流水线", "  主题: 黄州四年", "  类型: 历史频道", "  步骤: video",
          kRule, "", "[parse] 解析 content.md ...", "  标题: 苏轼在黄州", "  对话行数: 2",
          "  场景图数量: 3", "  重点字幕: 1 条", "  口播字数: 12 字（预估约 0.0 分钟）", "",
          "[video] 阶段开始 · 合成横屏视频 (1920x1080) ...", "[video] 阶段完成", "", kRule,
          "  全部完成!", "  4 比 3 横屏封面（发布）: " + (release / "4比3横屏封面.png").string(),
          "  3 比 4 竖屏封面（发布）: " + (release / "3比4竖屏封面.png").string(),
          "  视频开篇图:             " + (topic_root() / "images/s_00.png").string(),
          "  视频（发布）:           " + video->video_path.string(),
          "  投稿目录:               " + release.string(), kRule));
  EXPECT_EQ(r.output.err, "");
  // The folders of the topic exist for the steps to write into.
  EXPECT_TRUE(fs::is_directory(topic_root() / "audio"));
  EXPECT_TRUE(fs::is_directory(topic_root() / "images"));
}

TEST_F(PipelineTest, TemporariesOfAKilledRunAreClearedWhenTheTopicRunsAgain) {
  write_script(script());
  // What a run killed mid-write leaves: its process (no longer running) named in the temporary.
  const fs::path left = topic_root() / "images/.s_01.png.tmp-999999999-5";
  const fs::path own = topic_root() / (".content.md.tmp-" + std::to_string(::getpid()) + "-5");
  write_file(left, "half a picture");
  write_file(own, "a write still going on");
  const RunOutcome r = run_steps({"video"});
  ASSERT_EQ(r.status, 0) << r.output.err;
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(own));
  EXPECT_THAT(r.out_lines(), ::testing::Contains("已清理 1 个中断写入留下的临时文件"));
}

TEST_F(PipelineTest, AUsageErrorRunsNothingAndEndsWithStatusTwo) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"主题", "--bogus"}, std::vector<std::string>{"../主题"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const RunOutcome r = run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_THAT(steps.events(), IsEmpty());
  }
}

TEST_F(PipelineTest, SelectedStepsRunInTheFixedOrder) {
  struct Case {
    std::vector<std::string> requested;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {{}, {"podcast", "transcribe", "timeline", "images", "covers", "video"}},
      {{"full", "video"}, {"podcast", "transcribe", "timeline", "images", "covers", "video"}},
      {{"video", "audio"}, {"podcast", "video"}},
      {{"covers", "images", "covers"}, {"images", "covers"}},
      {{"subtitles"}, {"transcribe", "timeline"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.requested));
    write_script(script());
    StepDoubles doubles;
    doubles.timeline_prompts = scene_prompts({1, 2, 3});
    const RunOutcome r = run(concat({kTopic, "--steps"}, c.requested), doubles);
    EXPECT_EQ(r.status, 0) << r.output.err;
    EXPECT_EQ(doubles.events(), c.calls);
  }
}

TEST_F(PipelineTest, TheLengthEstimateAndTheSceneCountHint) {
  struct Case {
    int characters;
    int scenes;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {2900, 3, {"  口播字数: 2900 字（预估约 10.0 分钟）"}},
      {145,
       9,
       {"  口播字数: 145 字（预估约 0.5 分钟）", "  提示：场景图 9 张偏多，建议控制在 6~8 张"}},
      {30, 8, {"  口播字数: 30 字（预估约 0.1 分钟）"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.characters);
    std::string text = "# 标题\n\n## 对话脚本\n【男】";
    for (int i = 0; i < c.characters; ++i)
      text += "字";
    text += "\n\n## 图片提示词\n### 场景图\n";
    for (int i = 1; i <= c.scenes; ++i)
      text += fmt::format("{}. 场景{}\n", i, i);
    write_script(text);
    const RunOutcome r = run_steps({"video"});
    ASSERT_EQ(r.status, 0) << r.output.err;
    auto lines = r.out_lines();
    auto at = std::find(lines.begin(), lines.end(), "  重点字幕: 0 条");
    ASSERT_NE(at, lines.end());
    EXPECT_EQ(std::vector<std::string>(at + 1, at + 1 + static_cast<long>(c.lines.size())),
              c.lines);
    EXPECT_EQ(*(at + 1 + static_cast<long>(c.lines.size())), "");
  }
}

// --- the script -------------------------------------------------------------------------------

TEST_F(PipelineTest, AMissingScriptIsWrittenFromTheBriefEvenWhenContentIsNotSelected) {
  // Material under any of its names, not only the brief.md the workbench writes.
  write_file(topic_root() / "source.txt", "苏轼生平");
  const RunOutcome r = run_steps({"video"});
  ASSERT_EQ(r.status, 0) << r.output.err;
  EXPECT_THAT(steps.events(), ElementsAre("brief", "write_content", "video"));
  EXPECT_EQ(steps.seen().brief, "素材：黄州四年@视频频道");
  EXPECT_EQ(steps.seen().prompt_path, home_ / "模板文件/视频频道/prompt.md");
  auto lines = r.out_lines();
  auto content = std::find(lines.begin(), lines.end(), "[content] 生成 content.md ...");
  auto parse = std::find(lines.begin(), lines.end(), "[parse] 解析 content.md ...");
  ASSERT_NE(content, lines.end());
  EXPECT_LT(content, parse);
  EXPECT_EQ(*(content - 1), "");
}

TEST_F(PipelineTest, SelectingContentRewritesAnExistingScript) {
  write_script(script(4, 1));
  const RunOutcome r = run_steps({"content", "video"});
  ASSERT_EQ(r.status, 0) << r.output.err;
  EXPECT_THAT(steps.events(), ElementsAre("brief", "write_content", "video"));
  EXPECT_TRUE(r.out_has("  对话行数: 2")); // the rewritten script was parsed
}

TEST_F(PipelineTest, WithoutScriptAndBriefTheRunFailsBeforeAnyStep) {
  const RunOutcome r = run_steps({"audio", "video"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(steps.events(), IsEmpty());
  EXPECT_THAT(r.err_lines(),
              ElementsAre("运行失败: 找不到 " + (topic_root() / "content.md").string() +
                          "，请先生成或编辑 content.md"));
}

TEST_F(PipelineTest, AScriptWithoutDialogueStopsAfterTheParseLines) {
  write_script("# 只有标题\n\n## 图片提示词\n### 场景图\n1. 场景1\n");
  const RunOutcome r = run_steps({"audio", "images", "video"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(steps.events(), IsEmpty());
  EXPECT_TRUE(r.out_has("  对话行数: 0"));
  EXPECT_FALSE(r.out_has("  全部完成!"));
  EXPECT_THAT(r.err_lines(), ElementsAre("运行失败: 对话脚本为空，请检查 content.md 格式"));
}

// --- step names and channels ------------------------------------------------------------------

TEST_F(PipelineTest, UnknownStepsEndTheRunWithStatusOne) {
  write_script(script());
  for (const auto& [requested, message] :
       std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"render"}, "运行失败: 未知步骤: render"},
           {{"full", "render", "audio", "mix"}, "运行失败: 未知步骤: render, mix"},
       }) {
    const RunOutcome r = run_steps(requested);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err_lines(), ElementsAre(message));
  }
  EXPECT_THAT(steps.events(), IsEmpty());
}

TEST_F(PipelineTest, ArticleStepsOnAVideoTopicRunOnlyTheConversion) {
  write_script(script());
  const RunOutcome r = run_steps({"article_review", "video"});
  ASSERT_EQ(r.status, 0) << r.output.err;
  EXPECT_THAT(steps.events(), ElementsAre("video_to_article"));
  EXPECT_EQ(r.output.out, "");

  Json result;
  capture_output([&] {
    result = run_pipeline(kTopic, std::string(kVideoChannel), {"article_rewrite"}, false, steps);
  });
  EXPECT_EQ(result, (Json{{"topic", kTopic}, {"channel", kVideoChannel}}));
}

TEST_F(PipelineTest, AnArticleChannelIsHandedToTheArticleRun) {
  steps.on_article = [&](const ArticleRunRequest& request) -> Json {
    if (!request.parallel_child && has_step(request.steps, "covers")) {
      // The article run's head image beside its illustrations, as a child run of the driver.
      production::BackgroundWork& work = request.start_background({{"covers", {"covers"}}});
      work.wait();
    }
    return Json{{"article_html", request.parallel_child ? "child" : "main"}};
  };
  Json result;
  capture_output(
      [&] { result = run_pipeline(kTopic, std::string(kArticleChannel), {}, false, steps); });
  EXPECT_EQ(result, (Json{{"article_html", "main"}}));
  const auto requests = steps.seen().article_requests;
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].channel.key, kArticleChannel);
  EXPECT_THAT(requests[0].steps, ElementsAre("images", "covers", "article"));
  EXPECT_FALSE(requests[0].parallel_child);
  EXPECT_FALSE(requests[0].cancel);
  EXPECT_THAT(requests[1].steps, ElementsAre("covers"));
  EXPECT_TRUE(requests[1].parallel_child);
  ASSERT_TRUE(requests[1].cancel);
  EXPECT_FALSE(requests[1].cancel->load());
  EXPECT_THAT(steps.events(), ElementsAre("article", "article"));
}

TEST_F(PipelineTest, VideoStepsOnAnArticleChannelAreTheArticleRunsToJudge) {
  const RunOutcome r = run_steps({"video", "audio"}, kArticleChannel);
  ASSERT_EQ(r.status, 0) << r.output.err;
  EXPECT_THAT(steps.events(), ElementsAre("article"));
  EXPECT_THAT(steps.seen().article_requests.at(0).steps, ElementsAre("audio", "video"));
}

TEST_F(PipelineTest, WithoutAChannelKeyTheTopicsOwnChannelIsFound) {
  write_script(script(), kArticleChannel);
  const RunOutcome r = run({kTopic});
  ASSERT_EQ(r.status, 0) << r.output.err;
  EXPECT_THAT(steps.events(), ElementsAre("article"));
}

// --- audio ------------------------------------------------------------------------------------

TEST_F(PipelineTest, TheChannelsVoiceSettingsChooseTheSpeechEngine) {
  struct Case {
    std::string manifest;
    std::string meta; // extra Meta lines of the script
    std::string engine;
    std::vector<std::string> lines; // printed between the stage start and end
    std::string speaker, instruction;
  };
  const std::vector<Case> cases = {
      {"", "", "podcast", {}, "", ""},
      {R"("voice_mode": "dual", "tts_speaker_1": "s1", "tts_random_order": "否", "tts_action": 0, "tts_speech_rate": 1.2)",
       "",
       "podcast",
       {"  频道「声道1」自带语音配置：模式=dual 音色1=s1 音色2=跟随全局 随机起始=False 生成类型=0 "
        "语速=1.20x"},
       "",
       ""},
      {R"("tts_engine": "seedtts", "voice_mode": "dual")",
       "",
       "podcast",
       {"  频道「声道2」自带语音配置：模式=dual 音色1=跟随全局 音色2=跟随全局 随机起始=跟随全局 "
        "生成类型=跟随全局 语速=跟随全局",
        "  频道「声道2」配了 tts_engine=seedtts 但 voice_mode 不是 "
        "single，语音指令仅支持单人，已回落到播客通道。"},
       "",
       ""},
      {R"("tts_engine": "seedtts", "voice_mode": "single", "tts_speaker_1": "播音员", "tts_voice_instruction": "频道语气")",
       "- 语音指令: 深夜电台\n",
       "single_voice",
       {"  频道「声道3」自带语音配置：模式=single 音色1=播音员 音色2=跟随全局 随机起始=跟随全局 "
        "生成类型=跟随全局 语速=跟随全局",
        "  频道「声道3」启用语音指令配音（seed-tts-2.0 单人），指令来源=content.md"},
       "播音员",
       "深夜电台"},
      {R"("tts_engine": "seedtts", "voice_mode": "single", "tts_voice_instruction": "频道语气")",
       "",
       "single_voice",
       {"  频道「声道4」自带语音配置：模式=single 音色1=跟随全局 音色2=跟随全局 随机起始=跟随全局 "
        "生成类型=跟随全局 语速=跟随全局",
        "  频道「声道4」启用语音指令配音（seed-tts-2.0 单人），指令来源=频道默认"},
       "全局音色",
       "频道语气"},
      {R"("tts_engine": "seedtts", "voice_mode": "single")",
       "",
       "single_voice",
       {"  频道「声道5」自带语音配置：模式=single 音色1=跟随全局 音色2=跟随全局 随机起始=跟随全局 "
        "生成类型=跟随全局 语速=跟随全局",
        "  频道「声道5」启用语音指令配音（seed-tts-2.0 单人），指令来源=无"},
       "全局音色",
       ""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const std::string key = fmt::format("声道{}", i);
    SCOPED_TRACE(key);
    add_channel(key, c.manifest);
    write_file(home_ / "产物" / key / kTopic / "content.md",
               "# 标题\n\n## Meta\n" + c.meta +
                   "\n## 对话脚本\n【男】[#轻声]第一句。\n【女】第二句。\n");
    StepDoubles doubles;
    const RunOutcome r = run({kTopic, "--template", key, "--steps", "audio"}, doubles);
    ASSERT_EQ(r.status, 0) << r.output.err;
    EXPECT_THAT(doubles.events(), ElementsAre(c.engine));

    auto lines = r.out_lines();
    auto start = std::find(lines.begin(), lines.end(), "[audio] 阶段开始 · 生成播客音频 ...");
    auto end = std::find(lines.begin(), lines.end(), "[audio] 阶段完成");
    ASSERT_NE(start, lines.end());
    ASSERT_NE(end, lines.end());
    EXPECT_EQ(std::vector<std::string>(start + 1, end), c.lines);

    const auto seen = doubles.seen();
    if (c.engine == "single_voice") {
      EXPECT_EQ(seen.speaker, c.speaker);
      EXPECT_EQ(seen.instruction, c.instruction);
      // Line instructions are read only for the engine that can speak them.
      ASSERT_EQ(seen.single_voice_lines.size(), 2u);
      EXPECT_EQ(seen.single_voice_lines[0].instruction, "轻声");
      EXPECT_EQ(seen.single_voice_lines[0].text, "第一句。");
    } else {
      EXPECT_EQ(seen.dialogue_text, "【男】[#轻声]第一句。\n【女】第二句。");
    }
  }
}

TEST_F(PipelineTest, ThePodcastGetsTheChannelsOverrides) {
  add_channel(
      "覆盖",
      R"("voice_mode": "dual", "tts_speaker_2": "s2", "tts_random_order": true, "tts_action": 3, "tts_speech_rate": 0.9)");
  write_file(home_ / "产物/覆盖" / kTopic / "content.md", script());
  const RunOutcome r = run({kTopic, "--template", "覆盖", "--steps", "audio"});
  ASSERT_EQ(r.status, 0) << r.output.err;
  const speech::PodcastOverrides expected{"dual", std::nullopt, "s2", true, 3, 0.9};
  EXPECT_EQ(steps.seen().overrides, expected);
}

// --- subtitles and timeline -------------------------------------------------------------------

TEST_F(PipelineTest, RecognitionAndTimelineFailuresOnlyCostSubtitlesAndTiming) {
  write_script(script());
  steps.on_transcribe = [] { throw Error(ErrorKind::transient, "识别服务超时"); };
  steps.timeline_prompts = scene_prompts({1, 2, 3});
  // The recognition failed but an SRT from an earlier run is still there: the timeline is
  // planned from it, and fails too.
  write_file(topic_root() / "audio/subtitles.srt", "1\n00:00:00,000 --> 00:00:01,000\n旧字幕\n");
  steps.on_timeline = [] { throw std::runtime_error("时间轴模型返回了空结果"); };

  Json result;
  auto captured = capture_output([&] {
    result = run_pipeline(kTopic, std::string(kVideoChannel), {"subtitles", "video"}, false, steps);
  });
  EXPECT_THAT(steps.events(), ElementsAre("transcribe", "timeline", "video"));
  const auto lines = captured.out_lines();
  EXPECT_THAT(lines,
              ::testing::Contains("  警告：语音识别失败，将跳过字幕叠加。原因: 识别服务超时"));
  EXPECT_THAT(lines,
              ::testing::Contains(
                  "  警告：场景时间轴生成失败，将回退到均分模式。原因: 时间轴模型返回了空结果"));
  EXPECT_THAT(lines, ::testing::Contains("[subtitles] 阶段完成"));
  const auto video = steps.seen().video;
  ASSERT_TRUE(video.has_value());
  EXPECT_FALSE(video->subtitle_path.has_value());
  EXPECT_FALSE(video->usable_timeline.has_value());
  EXPECT_FALSE(result.contains("subtitle"));
  EXPECT_FALSE(result.contains("scene_timeline"));
}

TEST_F(PipelineTest, AUsedUpBudgetDuringRecognitionStillStopsTheRun) {
  write_script(script());
  steps.on_transcribe = [] {
    for (int i = 0; i < 5; ++i)
      try_consume_retry("字幕识别");
  };
  const RunOutcome r = run_steps({"subtitles", "video"});
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(steps.events(), ElementsAre("transcribe"));
  EXPECT_FALSE(r.out_has("[subtitles] 阶段完成"));
  EXPECT_THAT(r.err_lines(),
              ElementsAre("", "[retry-budget] ⛔ "
                              "本次生产已用尽付费自动重试次数（4/"
                              "4）。请检查网络或配置后，回到「生产」页再次点击「一键生成」继续。"));
}

TEST_F(PipelineTest, TheResultMapNamesTheProducts) {
  write_script(script());
  steps.timeline_prompts = scene_prompts({1, 2, 3});
  Json result;
  capture_output([&] {
    result = run_pipeline(kTopic, std::string(kVideoChannel), {"subtitles", "video"}, false, steps);
  });
  const fs::path root = topic_root();
  const auto video = steps.seen().video;
  ASSERT_TRUE(video.has_value());
  const Json expected = {
      {"content", (root / "content.md").string()},
      {"audio", (root / "audio/podcast.mp3").string()},
      {"cover_landscape", (root / "发布/4比3横屏封面.png").string()},
      {"cover_portrait", (root / "发布/3比4竖屏封面.png").string()},
      {"scene_intro", (root / "images/s_00.png").string()},
      {"subtitle", (root / "audio/subtitles.srt").string()},
      {"scene_timeline", (root / "audio/scene_timeline.json").string()},
      {"video", video->video_path.string()},
      {"release", (root / "发布").string()},
  };
  EXPECT_EQ(result.dump(), expected.dump());
  EXPECT_EQ(video->video_stem, video_stem("苏轼的黄州四年", kTopic, "#历史", root / "发布"));
  EXPECT_EQ(video->usable_timeline, root / "audio/scene_timeline.json");
  EXPECT_EQ(video->subtitle_path, root / "audio/subtitles.srt");
  EXPECT_THAT(steps.seen().recognition_context, ElementsAre("第1句台词。", "第2句台词。"));
}

TEST_F(PipelineTest, TheTimelineDecidesTheScenesOnlyWhenTheSpeechWasSummarised) {
  add_channel("脚本直配", R"("tts_action": 3)");
  const auto p123 = scene_prompts({1, 2, 3});
  const std::vector<std::string> rewritten = {"场景1", "改写后的场景"};
  const std::string stale =
      "  [scene_timeline] 旧时间轴含有不属于当前 content.md 的提示词，本次改用 content.md 候选";
  struct Case {
    std::string name;
    std::string channel;
    std::vector<std::string> steps;
    std::optional<std::vector<std::string>> old_timeline; // on disk before the run
    std::optional<std::vector<std::string>> planned;      // written by the timeline step
    std::vector<std::string> scenes;                      // handed to images and video
    bool usable;
    std::vector<std::string> lines; // [scene_timeline] lines printed
    TimelineMode mode = TimelineMode::full;
    bool planning_fails = false;
  };
  const std::vector<Case> cases = {
      {"summary speech, subset",
       kVideoChannel,
       {"images", "video"},
       scene_prompts({1, 3}),
       {},
       scene_prompts({1, 3}),
       true,
       {"  [scene_timeline] 使用对齐后的场景图列表：候选 3 张 → 最终 2 张"}},
      {"summary speech, same list", kVideoChannel, {"video"}, p123, {}, p123, true, {}},
      {"summary speech, rewritten prompts",
       kVideoChannel,
       {"video"},
       rewritten,
       {},
       p123,
       false,
       {stale}},
      {"script-direct speech, subset",
       "脚本直配",
       {"video"},
       scene_prompts({1, 3}),
       {},
       p123,
       true,
       {}},
      {"script-direct speech, rewritten",
       "脚本直配",
       {"video"},
       rewritten,
       {},
       p123,
       false,
       {stale}},
      {"summary speech, planned now",
       kVideoChannel,
       {"subtitles", "video"},
       std::nullopt,
       scene_prompts({2}),
       scene_prompts({2}),
       true,
       {"  [scene_timeline] 使用对齐后的场景图列表：候选 3 张 → 最终 1 张"},
       TimelineMode::full},
      {"script-direct speech, planned now",
       "脚本直配",
       {"subtitles", "video"},
       std::nullopt,
       p123,
       p123,
       true,
       {},
       TimelineMode::timing_only},
      // A new recognition invalidates the old timeline, timing and scene choice alike, when it
      // cannot be planned again.
      {"new recognition, failed planning",
       kVideoChannel,
       {"subtitles", "video"},
       scene_prompts({1, 3}),
       std::nullopt,
       p123,
       false,
       {},
       TimelineMode::full,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = home_.path() / "产物" / c.channel / kTopic;
    fs::remove_all(root);
    write_file(root / "content.md", script());
    if (c.old_timeline) write_timeline(root / "audio/scene_timeline.json", *c.old_timeline);
    StepDoubles doubles;
    doubles.timeline_prompts = c.planned;
    if (c.planning_fails)
      doubles.on_timeline = [] { throw Error(ErrorKind::transient, "时间轴服务超时"); };
    const RunOutcome r =
        run(concat({kTopic, "--template", c.channel, "--steps"}, c.steps), doubles);
    ASSERT_EQ(r.status, 0) << r.output.err;
    const auto seen = doubles.seen();
    ASSERT_TRUE(seen.video.has_value());
    EXPECT_EQ(seen.video->topic.scene_image_prompts, c.scenes);
    if (seen.images) {
      EXPECT_EQ(seen.images->topic.scene_image_prompts, c.scenes);
    }
    EXPECT_EQ(seen.video->usable_timeline.has_value(), c.usable);
    std::vector<std::string> timeline_lines;
    for (const auto& line : r.out_lines())
      if (line.rfind("  [scene_timeline]", 0) == 0) timeline_lines.push_back(line);
    EXPECT_EQ(timeline_lines, c.lines);
    if (has_step(c.steps, "subtitles")) {
      EXPECT_EQ(seen.timeline_mode, c.mode);
      EXPECT_EQ(seen.timeline_prompts, p123);
    }
  }
}

TEST_F(PipelineTest, TheIncompleteVideoFlagReachesTheSteps) {
  write_script(script());
  ASSERT_EQ(run_steps({"video"}).status, 0);
  EXPECT_FALSE(steps.seen().video->allow_incomplete_video);
  ASSERT_EQ(run({kTopic, "--steps", "video", "--allow-incomplete-video"}).status, 0);
  EXPECT_TRUE(steps.seen().video->allow_incomplete_video);
}

} // namespace
} // namespace tellvane::pipeline::testing
