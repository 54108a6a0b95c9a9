// Text burnt into frames: font loading with fallback, wrapping, where the block lands, the
// outline around the fill, clipping, and drawing from several threads with one font.

#include "common/temp_dir.h"
#include "support/error.h"
#include "support/text.h"
#include "visuals/video/text_overlay.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tellvane::visuals::testing {
namespace {

namespace fs = std::filesystem;
using tellvane::testing::TempDir;
using tellvane::testing::write_file;

const std::string kBoldPath = "/usr/share/fonts/opentype/noto/NotoSansCJK-Bold.ttc";
const std::string kRegularPath = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";

constexpr Rgb kBackground{0, 0, 255};
constexpr Rgb kRed{255, 0, 0};

const Font& bold() {
  static const Font font(kBoldPath, {});
  return font;
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i)
    out += s;
  return out;
}

// Bounding box of every pixel that is no longer the background.
struct Ink {
  int left = 0, top = 0, right = 0, bottom = 0; // right and bottom one past the last
  int width() const { return right - left; }
};

std::optional<Ink> ink(const RgbFrame& frame, int y0 = 0, int y1 = -1) {
  if (y1 < 0) y1 = frame.height;
  std::optional<Ink> box;
  for (int y = y0; y < y1; ++y)
    for (int x = 0; x < frame.width; ++x) {
      if (frame.at(x, y) == kBackground) continue;
      if (!box) box = Ink{x, y, x + 1, y + 1};
      box->left = std::min(box->left, x);
      box->right = std::max(box->right, x + 1);
      box->top = std::min(box->top, y);
      box->bottom = std::max(box->bottom, y + 1);
    }
  return box;
}

// Runs of equal colour along one row: colour and length, left to right.
std::vector<std::pair<Rgb, int>> runs(const RgbFrame& frame, int y) {
  std::vector<std::pair<Rgb, int>> out;
  for (int x = 0; x < frame.width; ++x) {
    const Rgb c = frame.at(x, y);
    if (!out.empty() && out.back().first == c)
      ++out.back().second;
    else
      out.push_back({c, 1});
  }
  return out;
}

TextStyle style(int size, int outline_width, int bottom_offset = 20) {
  return {.font_size = size,
          .fill = kYellow,
          .outline = kRed,
          .outline_width = outline_width,
          .line_spacing = 8,
          .max_width = 1760,
          .bottom_offset = bottom_offset};
}

// --- fonts ------------------------------------------------------------------------------------

TEST(TextFont, CollectionsPreferTheSimplifiedChineseFace) {
  EXPECT_EQ(bold().path(), kBoldPath);
  // Noto's collections start with the Japanese face; its forms of 骨, 写 and others are wrong
  // for mainland text.
  EXPECT_NE(bold().face_index(), 0);
  EXPECT_NE(bold().family().find(" SC"), std::string::npos) << bold().family();
}

TEST(TextFont, UnusableFilesFallBackToTheNextCandidate) {
  TempDir dir;
  write_file(dir / "notes.ttf", "这不是字体文件");
  write_file(dir / "empty.otf", "");
  fs::create_directories(dir / "folder.ttc");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"missing file", (dir / "absent.ttc").string()},
      {"text posing as a font", (dir / "notes.ttf").string()},
      {"empty file", (dir / "empty.otf").string()},
      {"a folder", (dir / "folder.ttc").string()},
      {"no path at all", ""},
  };
  for (const auto& [name, path] : cases) {
    SCOPED_TRACE(name);
    // Unusable fallbacks ahead of the good one are skipped too.
    const Font font(path, {(dir / "absent2.ttf").string(), path, kRegularPath, kBoldPath});
    EXPECT_EQ(font.path(), kRegularPath);
    EXPECT_EQ(text_width(font, "中文", 46), 92);
  }
}

TEST(TextFont, NoUsableFontThrowsWithTheFileNamed) {
  TempDir dir;
  write_file(dir / "bad.ttf", "garbage");
  const std::string wanted = (dir / "wanted.ttc").string();
  try {
    Font font(wanted, {(dir / "bad.ttf").string(), (dir / "gone.otf").string()});
    FAIL() << "a font was loaded from " << font.path();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::not_found);
    const std::string message = e.what();
    EXPECT_NE(message.find("字体"), std::string::npos) << message;
    EXPECT_NE(message.find(wanted), std::string::npos) << message;
    EXPECT_NE(message.find("bad.ttf"), std::string::npos) << message;
  }
}

TEST(TextFont, DefaultFallbacksAreTheInstalledFonts) {
  const Font font("/nonexistent/font.ttc");
  EXPECT_FALSE(font.path().empty());
  EXPECT_GT(text_width(font, "中", 45), 0);
}

// --- measuring and wrapping -------------------------------------------------------------------

TEST(TextWrap, Widths) {
  // Ideographs advance by one em.
  EXPECT_EQ(text_width(bold(), "中", 46), 46);
  EXPECT_EQ(text_width(bold(), "中文字幕", 45), 180);
  EXPECT_EQ(text_width(bold(), "", 46), 0);
  // Stray control characters take no room.
  EXPECT_EQ(text_width(bold(), "中\t文\r", 46), 92);
  EXPECT_LT(text_width(bold(), "iiii", 46), text_width(bold(), "MMMM", 46));
  EXPECT_THROW(text_width(bold(), "中", 0), Error);
}

TEST(TextWrap, Table) {
  struct Case {
    const char* name;
    std::string text;
    int max_width;
    std::vector<std::string> expected;
  };
  // At 46 px every ideograph is 46 px wide.
  const std::vector<Case> cases = {
      {"empty text", "", 100, {}},
      {"fits exactly", "一二三四五", 230, {"一二三四五"}},
      {"one pixel short", "一二三四五", 229, {"一二三四", "五"}},
      {"two per line", "一二三四五", 92, {"一二", "三四", "五"}},
      {"one per line", "一二三", 91, {"一", "二", "三"}},
      {"a character wider than the limit keeps its line", "中", 10, {"中"}},
      {"each too-wide character on its own line", "中文", 10, {"中", "文"}},
      {"zero width", "中文", 0, {"中", "文"}},
      {"spaces are characters too", "一 二", 92, {"一 ", "二"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wrap_text(bold(), c.text, 46, c.max_width), c.expected);
  }
}

// For any text: nothing lost or reordered, every line within the limit unless it is a single
// character, and no line could have taken the next line's first character.
TEST(TextWrap, GreedyByCodePoint) {
  const int size = 45;
  const std::vector<std::pair<std::string, int>> cases = {
      {"The quick brown fox jumps over the lazy dog, twice over.", 300},
      {"人工智能正在改变我们创作视频的方式，AI绘画与配音只是开始。", 400},
      {"混合 text 与 emoji 😀 和全角标点：「引号」、——破折号……", 250},
      {repeat("长", 100), 1760},
  };
  for (const auto& [text, limit] : cases) {
    SCOPED_TRACE(text);
    const auto lines = wrap_text(bold(), text, size, limit);
    EXPECT_EQ(text::join(lines, ""), text);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      SCOPED_TRACE(lines[i]);
      if (text::cp_length(lines[i]) > 1) {
        EXPECT_LE(text_width(bold(), lines[i], size), limit);
      }
      if (i + 1 < lines.size()) {
        EXPECT_GT(text_width(bold(), lines[i] + text::cp_cut(lines[i + 1], 1), size), limit);
      }
    }
  }
}

TEST(TextWrap, BlockLinesDropBlankLinesAndWrapEachOne) {
  const auto lines =
      block_lines(bold(), "第一行\n\n \u3000\r\n" + repeat("字", 60) + "\n末行\n", kSubtitleStyle);
  // 39 ideographs of 45 px are 1755 px, the 40th would pass 1760.
  EXPECT_EQ(lines,
            (std::vector<std::string>{"第一行", repeat("字", 39), repeat("字", 21), "末行"}));
  EXPECT_TRUE(block_lines(bold(), " \n\t\n", kSubtitleStyle).empty());
}

// --- drawing ----------------------------------------------------------------------------------

TEST(TextDraw, FillInsideAnOutlineRingOfTheRequestedWidth) {
  // A solid square glyph: along its middle row the pixels read background, outline, fill,
  // outline, background, with each outline as wide as asked (give or take the anti-aliased
  // edge pixel).
  for (int outline : {0, 2, 5, 9}) {
    SCOPED_TRACE(outline);
    RgbFrame frame = RgbFrame::filled(300, 200, kBackground);
    draw_text_block(frame, bold(), {"■"}, style(80, outline));
    const auto box = ink(frame);
    ASSERT_TRUE(box);
    const int middle = (box->top + box->bottom) / 2;
    EXPECT_EQ(frame.at((box->left + box->right) / 2, middle), kYellow);

    std::vector<std::pair<Rgb, int>> solid; // runs without the blended edge pixels
    for (const auto& run : runs(frame, middle))
      if (run.first == kBackground || run.first == kYellow || run.first == kRed)
        solid.push_back(run);
    if (outline == 0) {
      ASSERT_EQ(solid.size(), 3u);
      EXPECT_EQ(solid[1].first, kYellow);
      continue;
    }
    ASSERT_EQ(solid.size(), 5u);
    EXPECT_EQ(solid[1].first, kRed);
    EXPECT_EQ(solid[2].first, kYellow);
    EXPECT_EQ(solid[3].first, kRed);
    EXPECT_NEAR(solid[1].second, outline, 1);
    EXPECT_NEAR(solid[3].second, outline, 1);
  }
}

TEST(TextDraw, NoOutlineEatsIntoTheNeighbouringGlyph) {
  // With an outline wider than the gap between two squares, drawing glyph by glyph would paint
  // the second square's outline over the first square's fill.
  RgbFrame frame = RgbFrame::filled(400, 200, kBackground);
  draw_text_block(frame, bold(), {"■■"}, style(80, 14));
  const auto box = ink(frame);
  ASSERT_TRUE(box);
  std::vector<int> fills;
  for (const auto& run : runs(frame, (box->top + box->bottom) / 2))
    if (run.first == kYellow) fills.push_back(run.second);
  ASSERT_EQ(fills.size(), 2u);
  EXPECT_NEAR(fills[0], fills[1], 1);
}

TEST(TextDraw, BlockSitsOnItsBottomOffsetAndIsCentred) {
  const int w = 640, h = 360;
  const TextStyle s = style(46, 2, 60);
  struct Case {
    const char* name;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      // Every first line holds the same two glyphs, so their ink tops can be compared.
      {"one line", {"中国"}},
      {"two lines", {"中国中国中国", "中"}},
      {"three lines", {"国中", "中国中国中国中国", "国国"}},
  };
  std::optional<int> one_line_top;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const BlockLayout layout = layout_text_block(bold(), c.lines, s, w, h);
    ASSERT_EQ(layout.lines.size(), c.lines.size());
    EXPECT_EQ(layout.bottom, h - s.bottom_offset);
    const int n = static_cast<int>(c.lines.size());
    EXPECT_EQ(layout.bottom - layout.top, n * layout.line_height + (n - 1) * s.line_spacing);

    RgbFrame frame = RgbFrame::filled(w, h, kBackground);
    draw_text_block(frame, bold(), c.lines, s);
    const auto box = ink(frame);
    ASSERT_TRUE(box);
    // CJK ink ends a few pixels above the descender line; the outline may reach past it.
    EXPECT_LE(box->bottom, layout.bottom + s.outline_width);
    EXPECT_GE(box->bottom, layout.bottom - 10);
    // Every further line raises the top by a line and a gap; the bottom stays put.
    if (!one_line_top) {
      one_line_top = box->top;
    } else {
      EXPECT_NEAR(box->top, *one_line_top - (n - 1) * (layout.line_height + s.line_spacing), 1);
    }

    // Each line's own ink is centred on the frame.
    for (int i = 0; i < n; ++i) {
      const auto& line = layout.lines[i];
      const auto band = ink(frame, line.baseline - layout.line_height + 10, line.baseline + 8);
      ASSERT_TRUE(band) << i;
      EXPECT_NEAR(band->left + band->right, w, 6) << c.lines[i];
    }
  }
}

TEST(TextDraw, OversizedAndMisplacedTextIsClipped) {
  struct Case {
    const char* name;
    int width, height;
    std::vector<std::string> lines;
    TextStyle style;
    bool draws;
  };
  const std::vector<Case> cases = {
      {"glyphs larger than the frame", 60, 40, {"■■"}, style(300, 20, -150), true},
      {"a line far wider than the frame", 200, 120, {repeat("很长的一行", 80)}, style(45, 5), true},
      {"more lines than fit above", 200, 120, std::vector<std::string>(30, "行"), style(45, 5),
       true},
      {"block below the frame", 200, 120, {"看不见"}, style(45, 5, -400), false},
      {"block above the frame", 200, 120, {"看不见"}, style(45, 5, 5000), false},
      {"bottom edge cuts through the line", 200, 120, {"切开"}, style(45, 5, -20), true},
      {"a one-pixel frame", 1, 1, {"中"}, style(400, 5, -150), true},
      {"an empty frame", 0, 0, {"中"}, style(45, 5), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RgbFrame frame = RgbFrame::filled(c.width, c.height, kBackground);
    draw_text_block(frame, bold(), c.lines, c.style);
    ASSERT_EQ(frame.pixels.size(), static_cast<std::size_t>(c.width) * c.height * 3);
    EXPECT_EQ(ink(frame).has_value(), c.draws);
  }
}

TEST(TextDraw, RejectsFramesAndStylesItCannotDraw) {
  RgbFrame short_buffer{100, 100, std::vector<std::uint8_t>(100 * 99 * 3)};
  EXPECT_THROW(draw_text_block(short_buffer, bold(), {"中"}, kSubtitleStyle), Error);
  RgbFrame negative{-1, 10, {}};
  EXPECT_THROW(draw_text_block(negative, bold(), {"中"}, kSubtitleStyle), Error);
  RgbFrame frame = RgbFrame::filled(100, 100, kBackground);
  EXPECT_THROW(draw_text_block(frame, bold(), {"中"}, style(0, 2)), Error);
  EXPECT_THROW(draw_text_block(frame, bold(), {"中"}, style(45, -1)), Error);
}

// --- the two styles on a real frame -----------------------------------------------------------

TEST(TextDraw, HighlightAndSubtitleStyles) {
  struct Case {
    const char* name;
    void (*draw)(RgbFrame&, const Font&, std::string_view);
    TextStyle style;
    std::string text;
    int lines;
  };
  const std::vector<Case> cases = {
      {"highlight", draw_highlight, kHighlightStyle, "三分钟看懂量子计算的核心原理", 1},
      {"long highlight", draw_highlight, kHighlightStyle, repeat("重点", 25), 2},
      {"subtitle", draw_subtitle, kSubtitleStyle, "大家好\n\n欢迎收看本期节目", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RgbFrame frame = RgbFrame::filled(1920, 1080, kBackground);
    c.draw(frame, bold(), c.text);
    const auto box = ink(frame);
    ASSERT_TRUE(box);
    const int bottom = 1080 - c.style.bottom_offset;
    EXPECT_LE(box->bottom, bottom + c.style.outline_width);
    EXPECT_GE(box->bottom, bottom - 10);
    EXPECT_LE(box->width(), c.style.max_width + 2 * c.style.outline_width);
    // Ink sits a little off-centre within an ideograph's advance.
    EXPECT_NEAR(box->left + box->right, 1920, 12);
    const auto layout =
        layout_text_block(bold(), block_lines(bold(), c.text, c.style), c.style, 1920, 1080);
    EXPECT_EQ(static_cast<int>(layout.lines.size()), c.lines);

    // Same pixels as drawing the wrapped lines directly.
    RgbFrame direct = RgbFrame::filled(1920, 1080, kBackground);
    draw_text_block(direct, bold(), block_lines(bold(), c.text, c.style), c.style);
    EXPECT_TRUE(direct.pixels == frame.pixels);

    int fill = 0, outline = 0;
    for (int y = box->top; y < box->bottom; ++y)
      for (int x = box->left; x < box->right; ++x) {
        fill += frame.at(x, y) == c.style.fill;
        outline += frame.at(x, y) == c.style.outline;
      }
    EXPECT_GT(fill, 100);
    EXPECT_GT(outline, 100);
  }
}

// --- threads ----------------------------------------------------------------------------------

TEST(TextDraw, ManyThreadsShareOneFont) {
  const std::vector<std::string> texts = {
      "第一句字幕", "第二句，稍微长一点的字幕", "Third line", "第四句\n两行",
      "第五句",     "第六句字幕内容",           "第七句",     "最后一句"};
  auto render = [](const Font& font, const std::string& text) {
    RgbFrame frame = RgbFrame::filled(480, 270, kBackground);
    draw_text_block(frame, font, block_lines(font, text, kSubtitleStyle), style(30, 3));
    return frame.pixels;
  };
  std::vector<std::vector<std::uint8_t>> expected;
  for (const auto& t : texts)
    expected.push_back(render(bold(), t));

  for (std::size_t max_faces : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
    SCOPED_TRACE(max_faces);
    const Font font(kBoldPath, {}, max_faces);
    std::vector<std::vector<std::uint8_t>> got(texts.size() * 4);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < texts.size(); ++t)
      threads.emplace_back([&, t] {
        for (std::size_t round = 0; round < 4; ++round)
          got[round * texts.size() + t] = render(font, texts[t]);
      });
    for (auto& th : threads)
      th.join();
    for (std::size_t i = 0; i < got.size(); ++i)
      EXPECT_TRUE(got[i] == expected[i % texts.size()]) << texts[i % texts.size()];
    EXPECT_GE(font.faces_opened(), 1u);
    EXPECT_LE(font.faces_opened(), max_faces == 0 ? texts.size() : max_faces);
  }
}

} // namespace
} // namespace tellvane::visuals::testing
