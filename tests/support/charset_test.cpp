// The legacy Chinese encodings of web pages, turned into UTF-8 by the system's converter: the
// labels pages use for them, and text in each, with a byte that is not a character.

#include "support/charset.h"

#include <gtest/gtest.h>

namespace tellvane::charset {
namespace {

TEST(Charset, LabelsOfGbkAndBig5AndNothingElse) {
  struct Case {
    const char* label;
    std::optional<Legacy> legacy;
  } cases[] = {
      {"GBK", Legacy::gb18030},   {" gb2312 ", Legacy::gb18030}, {"GB18030", Legacy::gb18030},
      {"x-gbk", Legacy::gb18030}, {"Big5", Legacy::big5},        {"big5-hkscs", Legacy::big5},
      {"utf-8", std::nullopt},    {"iso-8859-1", std::nullopt},  {"", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(legacy_named(c.label), c.legacy) << c.label;
}

TEST(Charset, TextInEachEncodingBecomesUtf8) {
  struct Case {
    const char* name;
    std::string bytes;
    Legacy encoding;
    std::string utf8;
  } cases[] = {
      {"GBK", "\xB5\xC6\xCB\xFE\xB5\xB5\xB0\xB8 2024", Legacy::gb18030, "灯塔档案 2024"},
      {"Big5", "\xBF\x4F\xB6\xF0", Legacy::big5, "燈塔"},
      {"nothing", "", Legacy::big5, ""},
  };
  for (const auto& c : cases) {
    const auto converted = to_utf8(c.bytes, c.encoding);
    ASSERT_TRUE(converted) << c.name;
    EXPECT_EQ(*converted, c.utf8) << c.name;
  }
}

// GB18030's own four-byte characters, beyond GBK.
TEST(Charset, FourByteGb18030Characters) {
  EXPECT_EQ(to_utf8("\x95\x32\x82\x36 \xB5\xC6", Legacy::gb18030), "𠀀 灯");
}

// The characters around a byte that is none survive; the byte becomes a replacement (U+FFFD
// from iconv, the code page's own mark on Windows).
TEST(Charset, AByteThatIsNoCharacterDoesNotTakeItsNeighbours) {
  const auto converted = to_utf8("\xB5\xC6\xFF\xCB\xFE", Legacy::gb18030);
  ASSERT_TRUE(converted);
  EXPECT_EQ(converted->rfind("灯", 0), 0u) << *converted;
  EXPECT_EQ(converted->substr(converted->size() - 3), "塔") << *converted;
  EXPECT_GT(converted->size(), 6u) << *converted;
}

} // namespace
} // namespace tellvane::charset
