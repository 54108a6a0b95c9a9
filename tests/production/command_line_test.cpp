#include "production/command_line.h"
#include "production/steps.h"
#include "support/error.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tellvane::production {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using Strings = std::vector<std::string>;

TEST(PipelineCommandLine, AcceptedForms) {
  struct Case {
    Strings args;
    std::string topic;
    std::optional<std::string> channel;
    Strings steps;
    bool allow_incomplete;
  };
  const std::vector<Case> cases = {
      {{"主题"}, "主题", std::nullopt, {}, false},
      {{"主题", "--template", "频道", "--steps", "audio", "video", "--allow-incomplete-video"},
       "主题",
       "频道",
       {"audio", "video"},
       true},
      {{"主题", "--steps"}, "主题", std::nullopt, {}, false},
      {{"--steps", "images", "covers", "--template", "频道", "主题"},
       "主题",
       "频道",
       {"images", "covers"},
       false},
      {{"--template=频道", "--steps=video", "主题"}, "主题", "频道", {"video"}, false},
      {{"主题", "--temp", "频道", "--st", "video", "--allow"}, "主题", "频道", {"video"}, true},
      {{"--", "--odd-topic"}, "--odd-topic", std::nullopt, {}, false},
      {{"主题", "--steps", "audio", "--steps", "video"}, "主题", std::nullopt, {"video"}, false},
      // A topic folder may be named like an option; the workbench passes the topic first.
      {{"-x", "--template", "频道", "--steps", "audio"}, "-x", "频道", {"audio"}, false},
      {{"--灯塔", "--steps", "video"}, "--灯塔", std::nullopt, {"video"}, false},
      {{"-5"}, "-5", std::nullopt, {}, false},
      {{"灯塔.续"}, "灯塔.续", std::nullopt, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto parsed = parse_pipeline_command(c.args);
    ASSERT_TRUE(parsed.args.has_value()) << parsed.err;
    EXPECT_EQ(parsed.args->topic_name, c.topic);
    EXPECT_EQ(parsed.args->template_key, c.channel);
    EXPECT_EQ(parsed.args->steps, c.steps);
    EXPECT_EQ(parsed.args->allow_incomplete_video, c.allow_incomplete);
    EXPECT_EQ(parsed.err, "");
  }
}

// Whatever the job runner builds, the child reads back as the same request: a topic or channel
// named like an option must never turn into one (a topic "--help" would print the help and end
// the job as if it had succeeded).
TEST(PipelineCommandLine, BuiltCommandsParseBackToTheSameRequest) {
  std::vector<Strings> step_lists = {{}, {"full"}, {"video", "full"}};
  for (auto step : STEP_ORDER)
    step_lists.push_back({std::string(step)});
  step_lists.push_back(Strings(STEP_ORDER.begin(), STEP_ORDER.end()));
  const Strings topics = {"主题",    "-x",  "--help", "-h", "--灯塔",
                          "灯塔.续", "a b", "-5",     "-",  "--"};
  const std::vector<std::optional<std::string>> channels = {"频道", "-x", "--steps", std::nullopt};
  for (const auto& topic : topics)
    for (const auto& channel : channels)
      for (const auto& steps : step_lists)
        for (bool allow_incomplete : {false, true}) {
          const PipelineArgs request{topic, channel, steps, allow_incomplete};
          const Strings command = build_pipeline_command(request);
          SCOPED_TRACE(::testing::PrintToString(command));
          const auto parsed = parse_pipeline_command(command);
          ASSERT_TRUE(parsed.args.has_value()) << parsed.err << parsed.out;
          EXPECT_EQ(*parsed.args, request);
        }
}

TEST(PipelineCommandLine, BuiltCommandsKeepTheOrderTheJobLogShows) {
  EXPECT_EQ(build_pipeline_command({"话题", "频道", {"video", "full"}, true}),
            (Strings{"话题", "--template", "频道", "--steps", "video", "full",
                     "--allow-incomplete-video"}));
  EXPECT_EQ(build_pipeline_command({"--help", "-x", {"audio"}, false}),
            (Strings{"--template=-x", "--steps", "audio", "--", "--help"}));
}

TEST(PipelineCommandLine, UsageErrorsEndWithStatusTwo) {
  const std::vector<std::pair<Strings, std::string>> cases = {
      {{}, "error: the following arguments are required: topic_name"},
      // "--steps" takes every name that follows, so the topic has to come first.
      {{"--steps", "audio", "主题"}, "error: the following arguments are required: topic_name"},
      {{"主题", "--template"}, "error: argument --template: expected one argument"},
      {{"主题", "--template", "--steps", "audio"},
       "error: argument --template: expected one argument"},
      {{"主题", "--bogus", "另一个"}, "error: unrecognized arguments: --bogus 另一个"},
      {{"主题", "--allow-incomplete-video=yes"},
       "error: argument --allow-incomplete-video: ignored explicit argument 'yes'"},
      // Names like options are topics only in the first place.
      {{"主题", "-x"}, "error: unrecognized arguments: -x"},
      {{"--template", "频道", "-x"}, "error: the following arguments are required: topic_name"},
      // The topic becomes a folder name: it has to be one folder, inside its channel.
      {{""}, "error: 主题名不能为空"},
      {{" \u3000", "--steps", "audio"}, "error: 主题名不能为空"},
      {{"a/b"}, "error: 主题名不是安全的文件夹名（不能含 /、\\、..，也不能只是 .）：a/b"},
      {{"--template", "频道", "a\\b"},
       "error: 主题名不是安全的文件夹名（不能含 /、\\、..，也不能只是 .）：a\\b"},
      {{".."}, "error: 主题名不是安全的文件夹名（不能含 /、\\、..，也不能只是 .）：.."},
      {{"灯塔..续"}, "error: 主题名不是安全的文件夹名（不能含 /、\\、..，也不能只是 .）：灯塔..续"},
      {{"."}, "error: 主题名不是安全的文件夹名（不能含 /、\\、..，也不能只是 .）：."},
      {{"--", "../x"}, "error: 主题名不是安全的文件夹名（不能含 /、\\、..，也不能只是 .）：../x"},
  };
  for (const auto& [args, message] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const auto parsed = parse_pipeline_command(args);
    EXPECT_FALSE(parsed.args.has_value());
    EXPECT_EQ(parsed.exit_status, 2);
    EXPECT_THAT(parsed.err, StartsWith("usage: "));
    EXPECT_THAT(parsed.err, EndsWith(message + "\n"));
    EXPECT_EQ(parsed.out, "");
  }
}

TEST(PipelineCommandLine, HelpGoesToStandardOutputWithStatusZero) {
  for (const Strings& args : {Strings{"-h"}, Strings{"主题", "--help"}, Strings{"--he"}}) {
    const auto parsed = parse_pipeline_command(args);
    EXPECT_FALSE(parsed.args.has_value());
    EXPECT_EQ(parsed.exit_status, 0);
    EXPECT_THAT(parsed.out, HasSubstr("Run the short-video production pipeline."));
    EXPECT_THAT(parsed.out,
                HasSubstr("full or any of: content audio images covers subtitles video article "
                          "article_rewrite article_review"));
    EXPECT_THAT(
        parsed.out,
        HasSubstr("场景图缺失时仍强行合成成片（须在前端二次确认；缺帧会导致口播与画面错位）"));
    EXPECT_EQ(parsed.err, "");
  }
}

TEST(PipelineSteps, NormalisationFollowsTheChannelsMode) {
  struct Case {
    Strings requested;
    bool article;
    Strings expected;
  };
  const std::vector<Case> cases = {
      {{}, false, {"audio", "subtitles", "images", "covers", "video"}},
      {{}, true, {"images", "covers", "article"}},
      {{"full", "video"}, false, {"audio", "subtitles", "images", "covers", "video"}},
      {{"content", "full"}, true, {"images", "covers", "article"}},
      {{"video", "audio"}, false, {"audio", "video"}},
      {{"video", "content", "video", "article", "covers"},
       false,
       {"content", "covers", "article", "video"}},
      {{"article_review", "article_rewrite"}, false, {"article_rewrite", "article_review"}},
      {{"audio"}, true, {"audio"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.requested));
    EXPECT_EQ(normalize_steps(c.requested, c.article), c.expected);
  }
}

TEST(PipelineSteps, UnknownNamesAreRefusedEvenBesideFull) {
  const std::vector<std::pair<Strings, std::string>> cases = {
      {{"render"}, "未知步骤: render"},
      {{"audio", "Video", "mix", "Video"}, "未知步骤: Video, mix"},
      {{"full", "imgs"}, "未知步骤: imgs"},
      {{""}, "未知步骤: "},
  };
  for (const auto& [requested, message] : cases) {
    try {
      normalize_steps(requested, false);
      ADD_FAILURE() << "accepted " << ::testing::PrintToString(requested);
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
}

} // namespace
} // namespace tellvane::production
