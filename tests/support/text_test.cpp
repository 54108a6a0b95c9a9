#include "support/text.h"

#include <gtest/gtest.h>

namespace tellvane::text {
namespace {

struct StripCase {
  const char* input;
  const char* expected;
};

TEST(TextStrip, RemovesUnicodeWhiteSpaceOnly) {
  const StripCase cases[] = {
      {"  abc  ", "abc"},
      {"\u3000标题\u3000", "标题"},             // ideographic space
      {"\u00a0值\u00a0\t\n", "值"},             // NBSP and ASCII blanks
      {"\u2003 x \u202f", "x"},                 // em space, narrow NBSP
      {"【】", "【】"},                         // CJK brackets are not blanks
      {"\u200b零宽\u200b", "\u200b零宽\u200b"}, // zero-width space is not white space
      {"", ""},
      {" \u3000 ", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(strip(c.input), c.expected) << c.input;
}

TEST(TextCodePoints, CountAndCutByCodePointNotByte) {
  EXPECT_EQ(cp_length("中文abc"), 5u);
  EXPECT_EQ(cp_cut("中文abc", 2), "中文");
  EXPECT_EQ(cp_cut("中文", 10), "中文");
  EXPECT_EQ(cp_cut("😀x", 1), "😀");
  EXPECT_EQ(cp_offset("a中b", 2), 4u);
}

TEST(TextCodePoints, MalformedBytesNeverLoopOrOverrun) {
  const std::string broken = std::string("a\xe4\xb8") + "b\xff" + "\xf0\x9f";
  // Every byte that cannot start a valid sequence stands for one replacement character.
  EXPECT_EQ(cp_length(broken), 7u);
  EXPECT_FALSE(is_valid_utf8(broken));
  EXPECT_TRUE(is_valid_utf8(sanitize_utf8(broken)));
  EXPECT_TRUE(is_valid_utf8("合法的\uFFFD文本"));
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80")); // an encoded surrogate
}

TEST(TextStripChars, StripsRunsOfGivenCharacters) {
  EXPECT_EQ(strip_chars("[【A. 一 / B. 二】]", U"[]【】"), "A. 一 / B. 二");
  EXPECT_EQ(strip_chars("[]", U"[]"), "");
}

TEST(TextLines, SplitLinesHandlesCrLfAndFinalNewline) {
  EXPECT_EQ(split_lines("a\r\nb\n\nc\n"), (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_TRUE(split_lines("").empty());
}

TEST(TextCase, AsciiFoldLeavesOtherLettersAlone) {
  EXPECT_EQ(ascii_lower("ARK Ä 中"), "ark Ä 中");
  EXPECT_TRUE(iequals_ascii("Comic", "COMIC"));
}

} // namespace
} // namespace tellvane::text
