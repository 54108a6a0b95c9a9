// When each picture is on screen: the even split, the timeline's durations and why a timeline is
// refused, highlight placement, and cutting frames at subtitle boundaries.

#include "common/capture.h"
#include "common/temp_dir.h"
#include "visuals/video/video_timing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tellvane::visuals {
namespace {

using tellvane::testing::capture_output;
using tellvane::testing::TempDir;
using tellvane::testing::write_file;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

struct EvenSplitCase {
  const char* name;
  double audio;
  int scenes;
  double cover_setting;
  double cover;
  double each;
  double total;
};

TEST(VideoTiming, EvenSplitShortensTheOpeningBeforeTheScenes) {
  const EvenSplitCase cases[] = {
      {"room for everything", 60, 10, 10, 10, 5, 60},
      {"short audio keeps 1.5 s of opening only when it fits", 5, 10, 10, 1, 0.4, 5},
      {"the opening shrinks to what the scenes leave", 8, 10, 10, 4, 0.4, 8},
      {"no room at all: scenes outlast the audio", 3, 10, 10, 0, 0.4, 4},
      {"just the scenes' minimum left", 12, 10, 10, 8, 0.4, 12},
      {"negative opening setting counts as none", 20, 4, -3, 0, 5, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const VideoTiming timing = even_split(c.audio, c.scenes, c.cover_setting);
    EXPECT_NEAR(timing.cover, c.cover, 1e-9);
    ASSERT_EQ(timing.scenes.size(), static_cast<std::size_t>(c.scenes));
    for (double s : timing.scenes)
      EXPECT_NEAR(s, c.each, 1e-9);
    EXPECT_NEAR(timing.total(), c.total, 1e-9);
  }
  const VideoTiming silent = even_split(0, 3, 10);
  EXPECT_EQ(silent.cover, 0);
  EXPECT_THAT(silent.scenes, ElementsAre(0, 0, 0));
}

struct TimelineCase {
  const char* name;
  std::string file; // empty: no file
  int images;
  std::vector<double> expected; // cover, then scenes; empty: refused
  const char* line;             // printed on refusal; nullptr for a silent one
};

TEST(VideoTiming, TimelineDurationsOrTheReasonForTheEvenSplit) {
  const std::string two_scenes =
      R"({"audio_duration_ms": 60000, "scenes": [{"index": 1, "start_ms": 9000, "end_ms": 30000},
          {"index": 2, "start_ms": 30000, "end_ms": 58000}]})";
  const TimelineCase cases[] = {
      {"opening, scenes and the trailing gap on the last scene",
       two_scenes,
       2,
       {9, 21, 30},
       nullptr},
      {"gaps between scenes are not counted",
       R"({"audio_duration_ms": 20000, "scenes": [{"start_ms": 1000, "end_ms": 5000},
           {"start_ms": 7000, "end_ms": 20000}]})",
       2,
       {1, 4, 13},
       nullptr},
      {"missing file", "", 2, {}, "  scene_timeline.json 不存在，回退到均分: "},
      {"not JSON", "{oops", 2, {}, "  警告：scene_timeline.json 解析失败，回退到均分: "},
      {"count differs",
       two_scenes,
       3,
       {},
       "  警告：scene_timeline.json 的场景数 2 与图片数量 3 不一致，回退到均分"},
      {"scenes not a list",
       R"({"audio_duration_ms": 1000, "scenes": {}})",
       2,
       {},
       "  警告：scene_timeline.json 的场景数 N/A 与图片数量 2 不一致，回退到均分"},
      {"no audio length",
       R"({"scenes": [{"start_ms": 0, "end_ms": 10}]})",
       1,
       {},
       "  警告：scene_timeline.json 缺少 audio_duration_ms，回退到均分"},
      {"overlapping scenes",
       R"({"audio_duration_ms": 20000, "scenes": [{"start_ms": 0, "end_ms": 6000},
           {"start_ms": 5000, "end_ms": 20000}]})",
       2,
       {},
       "  警告：scene_timeline.json 时间未严格递增，回退到均分"},
      {"fractional times are refused silently",
       R"({"audio_duration_ms": 20000, "scenes": [{"start_ms": 0.5, "end_ms": 6000}]})",
       1,
       {},
       nullptr},
      {"an empty scene is refused silently",
       R"({"audio_duration_ms": 20000, "scenes": [{"start_ms": 6000, "end_ms": 6000}]})",
       1,
       {},
       nullptr},
      {"a negative first start is refused silently",
       R"({"audio_duration_ms": 20000, "scenes": [{"start_ms": -5, "end_ms": 6000}]})",
       1,
       {},
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir / "scene_timeline.json";
    if (!c.file.empty()) write_file(path, c.file);
    std::optional<VideoTiming> timing;
    const auto output = capture_output([&] { timing = timeline_timing(path, c.images); });
    if (c.expected.empty()) {
      EXPECT_FALSE(timing);
      if (c.line)
        EXPECT_THAT(output.out, HasSubstr(c.line));
      else
        EXPECT_EQ(output.out, "");
      continue;
    }
    ASSERT_TRUE(timing);
    EXPECT_EQ(output.out, "");
    std::vector<double> got = {timing->cover};
    got.insert(got.end(), timing->scenes.begin(), timing->scenes.end());
    EXPECT_THAT(got, ElementsAreArray(c.expected));
  }
}

struct HighlightCase {
  const char* name;
  std::vector<double> scenes;
  std::vector<std::string> highlights;
  std::vector<std::string> expected;
};

TEST(VideoTiming, HighlightsGoToTheSceneAtTheMiddleOfTheirShare) {
  const HighlightCase cases[] = {
      {"a third highlight replaces the second on the last scene",
       {5, 5},
       {"一", "二", "三"},
       {"一", "三"}},
      {"one highlight sits in the middle", {4, 4, 4}, {"一"}, {"", "一", ""}},
      {"two highlights over four scenes", {3, 3, 3, 3}, {"一", "二"}, {"", "一", "", "二"}},
      {"a taken scene passes the highlight on", {10, 1, 1}, {"一", "二", "三"}, {"一", "二", "三"}},
      {"no highlights", {3, 3}, {}, {"", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VideoTiming timing;
    timing.cover = 7;
    timing.scenes = c.scenes;
    EXPECT_EQ(assign_highlights(timing, c.highlights), c.expected);
  }
}

TEST(VideoTiming, EntriesAreCutWhereSubtitlesBeginAndEnd) {
  const std::vector<FrameEntry> entries = {{"cover.jpg", 10, {}}, {"s_000.jpg", 5, {}}};
  struct Case {
    const char* name;
    std::vector<storage::SubtitleCue> cues;
    std::vector<FrameEntry> expected;
  };
  const Case cases[] = {
      {"a subtitle in the middle of a scene",
       {{12000, 13000, "中间"}},
       {{"cover.jpg", 10, {}},
        {"s_000.jpg", 2, {}},
        {"s_000.jpg", 1, "中间"},
        {"s_000.jpg", 2, {}}}},
      {"a subtitle across the switch",
       {{9000, 11000, "跨越"}},
       {{"cover.jpg", 9, {}},
        {"cover.jpg", 1, "跨越"},
        {"s_000.jpg", 1, "跨越"},
        {"s_000.jpg", 4, {}}}},
      {"a sliver under one frame joins the piece before it on the same picture",
       {{10000, 14990, "长句"}},
       {{"cover.jpg", 10, {}}, {"s_000.jpg", 5, "长句"}}},
      {"a sliver after a picture switch stays",
       {{10010, 15000, "晚到"}},
       {{"cover.jpg", 10, {}}, {"s_000.jpg", 0.01, {}}, {"s_000.jpg", 4.99, "晚到"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pieces = cut_at_subtitles(entries, c.cues);
    ASSERT_EQ(pieces.size(), c.expected.size());
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_EQ(pieces[i].frame, c.expected[i].frame) << i;
      EXPECT_NEAR(pieces[i].seconds, c.expected[i].seconds, 1e-6) << i;
      EXPECT_EQ(pieces[i].subtitle, c.expected[i].subtitle) << i;
    }
  }
}

} // namespace
} // namespace tellvane::visuals
