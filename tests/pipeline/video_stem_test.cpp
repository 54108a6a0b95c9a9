#include "pipeline/video_stem.h"
#include "support/text.h"

#include <gtest/gtest.h>

namespace tellvane::pipeline {
namespace {

namespace fs = std::filesystem;

fs::path folder_of_length(std::size_t n) {
  std::string p = "/";
  while (text::cp_length(p) < n)
    p += "目";
  return fs::path(p);
}

TEST(VideoStem, ForbiddenCharactersBecomeFullWidthLookAlikes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"A/B: C?", "A-B： C？"},
      {R"(a\b*c"d<e>f|g)", "a-b＊c“d〈e〉f｜g"},
      {"  标题 ...  ", "标题"},
      {"结尾. . .", "结尾"},
      {"", ""},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(clean_video_file_text(in), out) << in;
}

TEST(VideoStem, TheBudgetLeavesRoomForTheFolderAndExtension) {
  EXPECT_EQ(video_stem_budget(folder_of_length(60)), 120u);
  EXPECT_EQ(video_stem_budget(folder_of_length(150)), 95u); // 250 - 150 - 1 - 4
  EXPECT_EQ(video_stem_budget(folder_of_length(245)), 8u);
  EXPECT_EQ(video_stem_budget(folder_of_length(400)), 8u);
}

TEST(VideoStem, ShortNamesAreKeptWhole) {
  const fs::path release = "/产物/频道/主题/发布";
  EXPECT_EQ(video_stem("A/B: C?", "主题", "#历史 #人物", release), "A-B： C？ #主题 #历史 #人物");
  EXPECT_EQ(video_stem("标题", "主题", "", release), "标题 #主题");
}

TEST(VideoStem, ALongTitleIsCutSoThatTheTagTailSurvives) {
  std::string title;
  for (int i = 0; i < 200; ++i)
    title += "长";
  const std::string stem = video_stem(title, "苏轼", "#历史 #人物", folder_of_length(60));
  EXPECT_LE(text::cp_length(stem), 120u);
  EXPECT_EQ(stem.substr(stem.size() - std::string(" #苏轼 #历史 #人物").size()),
            " #苏轼 #历史 #人物");
  EXPECT_EQ(text::cp_length(stem), 120u);
}

TEST(VideoStem, WhenEvenTheTailDoesNotFitTheTitleAndTopicAreCut) {
  // Budget 8 leaves no room for a head beside this tail.
  const fs::path deep = folder_of_length(245);
  EXPECT_EQ(video_stem("一二三四五六七八九十", "主题", "#标签很长很长", deep), "一二三四五六七八");
  EXPECT_EQ(video_stem("短", "主题名字很长很长", "#标签很长很长", deep), "短 #主题名字很");
  // A cut right after the "#" drops it.
  EXPECT_EQ(video_stem("一二三四五六", "主题名字很长很长", "#标签很长很长", deep), "一二三四五六");
}

TEST(VideoStem, NothingUsableGivesVideo) {
  EXPECT_EQ(video_stem("", "", "#非常非常非常长的标签", folder_of_length(245)), "video");
}

} // namespace
} // namespace tellvane::pipeline
