/*
 * Tests the SRT writer and reader together: cues are formatted into numbered blocks, then parsed
 * back. Blocks that cannot be read are either dropped or, under BadTimePolicy::raise, reported as
 * an Error.
 */
#include "storage/subtitle_file.h"
#include "support/error.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tellvane::storage {
namespace {

using ::testing::ElementsAre;

TEST(SubtitleFile, WritesBlocksAndReadsThemBack) {
  // The second cue's negative start is written as 00:00:00,000, so the parsed copy starts at 0.
  // 3723004 ms is 1 h, 2 min, 3 s and 4 ms, which gives 01:02:03,004.
  const std::vector<SubtitleCue> cues = {{1000, 4571, "第一句"}, {-20, 3723004, "第二句"}};
  const std::string srt = format_srt(cues);
  EXPECT_EQ(srt, "1\n00:00:01,000 --> 00:00:04,571\n第一句\n\n"
                 "2\n00:00:00,000 --> 01:02:03,004\n第二句\n");
  EXPECT_THAT(parse_srt(srt, BadTimePolicy::raise),
              ElementsAre(SubtitleCue{1000, 4571, "第一句"}, SubtitleCue{0, 3723004, "第二句"}));
  // Hours are not limited to two digits: 360000000 ms prints as 100 hours.
  EXPECT_EQ(format_srt_time(100LL * 3600 * 1000), "100:00:00,000");
  EXPECT_EQ(format_srt({}), "");
}

TEST(SubtitleFile, ReadingKeepsOnlyCompleteBlocks) {
  const std::string messy = "\r\n1\r\n00:00:01,000 --> 00:00:02,000\r\n上\r\n\r\n"
                            "2\n没有时间行\n文本\n\n"
                            "3\n00:00:03,000 --> 00:00:04,000\n   \n\n"
                            "4\n00:00:05.500 --> 00:00:06.250 align:start\n  点号也行  \n\n"
                            "5\n00:00:07,000 --> 00:00:08,000\n\n";
  // Block 2 has no time line, block 3 has only spaces as text, and block 5 has no text, so only
  // blocks 1 and 4 survive. Block 4 shows that a dot works as the millisecond separator, that
  // settings after the end time are ignored and that text is trimmed.
  EXPECT_THAT(parse_srt(messy),
              ElementsAre(SubtitleCue{1000, 2000, "上"}, SubtitleCue{5500, 6250, "点号也行"}));
  // Blank lines inside a block do not split it when they hold spaces only.
  EXPECT_THAT(parse_srt("1\n00:00:01,000 --> 00:00:02,000\n上\n \n下\n"),
              ElementsAre(SubtitleCue{1000, 2000, "上\n下"}));
}

TEST(SubtitleFile, UnreadableTimesAreSkippedOrRaised) {
  const std::string bad_times[] = {
      "00:00:xx,000 --> 00:00:02,000", "0:00:01,000 --> 00:00:02,000",
      "00:00:01,00 --> 00:00:02,000",  "00:00:01;000 --> 00:00:02,000",
      "00:00:01,000 --> 2,000",
  };
  // The two blank lines end the bad block before this one starts, so under the default policy only
  // this cue comes back.
  const std::string good = "\n\n9\n00:00:09,000 --> 00:00:10,000\n好\n";
  for (const auto& times : bad_times) {
    SCOPED_TRACE(times);
    const std::string srt = "1\n" + times + "\n字\n" + good;
    EXPECT_THAT(parse_srt(srt), ElementsAre(SubtitleCue{9000, 10000, "好"}));
    EXPECT_THROW(parse_srt(srt, BadTimePolicy::raise), Error);
  }
}

} // namespace
} // namespace tellvane::storage
