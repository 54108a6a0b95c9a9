/*
 * Checks the reference-text helpers by example. The helpers clean scraped page text line by line,
 * choose between raw page text and a fallback summary by length, and cut a snippet to a code-point
 * budget.
 */
#include "authoring/reference_text.h"
#include "support/text.h"

#include <gtest/gtest.h>

namespace tellvane::authoring {
namespace {

// An empty expected value means the whole line is dropped: navigation text, a line too short, or a
// line that is mostly links. Inline images, link targets, bare URLs and size notes are removed,
// while link text is kept.
TEST(CleanReferenceText, KeepsProseAndDropsPageFurniture) {
  struct Case {
    std::string raw;
    std::string cleaned;
  } cases[] = {
      {"苏轼在黄州写下了前后赤壁赋，成为千古名篇。", "苏轼在黄州写下了前后赤壁赋，成为千古名篇。"},
      {"## 标题：黄州的四年时光 -", "标题：黄州的四年时光"},
      {"![图](https://x/a.png) 东坡肉的来历与做法讲究", "东坡肉的来历与做法讲究"},
      {"详见[苏轼年谱](https://x/p)中的黄州部分记载", "详见苏轼年谱中的黄州部分记载"},
      {"[首页](https://x/) 苏轼被贬黄州的经过详述", "苏轼被贬黄州的经过详述"},
      {"[ log  in ](https://x/l) 乌台诗案始末全文整理", "乌台诗案始末全文整理"},
      {"原文地址 https://x.example/a?b=1 乌台诗案的记录", "原文地址 乌台诗案的记录"},
      {"图片尺寸 (1920 x 1080) 赤壁江景写生照片", "图片尺寸 赤壁江景写生照片"},
      {"Skip to main content of this page please", ""},
      {"Log in to read the whole article today", ""},
      {"短行", ""},                                     // fewer than 8 letters and digits
      {"[甲](https://a) [乙](https://b) 两个链接", ""}, // a short line of links
      {"第一段正文内容足够长了\r\n\r\n\r\n\r\n第二段正文内容也够长了",
       "第一段正文内容足够长了\n第二段正文内容也够长了"},
  };
  // Streaming the raw text makes a failing case name itself.
  for (const auto& c : cases)
    EXPECT_EQ(clean_reference_text(c.raw), c.cleaned) << c.raw;
}

// A long raw text wins outright, and a short one loses to a longer fallback. A middling raw text
// still beats a fallback that is shorter still, and an empty raw text yields the fallback.
TEST(PrepareReferenceContent, PrefersSubstantialRawText) {
  const std::string long_raw =
      "这是一段超过四十个字的正文内容，用来说明原始内容足够长的时候总是优先使用原始内容本身。";
  const std::string fallback = "这是作为后备的摘要文字，长度超过二十个字符了";
  EXPECT_EQ(prepare_reference_content(long_raw, fallback), long_raw);
  EXPECT_EQ(prepare_reference_content("短的原始内容但也有八个字", fallback), fallback);
  EXPECT_EQ(prepare_reference_content("只有原始内容二十个字以上也行的吧对吧对吧", "太短"),
            "只有原始内容二十个字以上也行的吧对吧对吧");
  EXPECT_EQ(prepare_reference_content("", "后备摘要也有八个字吗"), "后备摘要也有八个字吗");
}

// Runs of whitespace collapse to single spaces. With a limit, the cut falls at a word boundary
// when there are spaces and at a character otherwise, and the ellipsis counts toward the limit:
// "one two…" is 8 code points.
TEST(ShortenSnippet, CutsWholeWordsOrCharacters) {
  EXPECT_EQ(shorten_snippet("  a \n b  "), "a b");
  EXPECT_EQ(shorten_snippet("one two three", 8), "one two…"); // exactly fits
  EXPECT_EQ(shorten_snippet("one two three", 7), "one…");
  EXPECT_EQ(shorten_snippet("一二三四五六", 4), "一二三…");
  // With no limit given, 400 code points pass unchanged, and one more is cut back to 400 including
  // the ellipsis.
  const std::string exact(400, 'x');
  EXPECT_EQ(shorten_snippet(exact), exact);
  EXPECT_EQ(text::cp_length(shorten_snippet(exact + "y")), 400u);
}

} // namespace
} // namespace tellvane::authoring
