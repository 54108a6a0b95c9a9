#pragma once

// The article body's own small Markdown: what a chat model writes for Chinese publishing editors,
// not CommonMark. Lines of a paragraph join without a separator (Chinese has no spaces between
// them), "# x" is body text (a single "#" is the script's title level), image placeholders stand on
// lines of their own, and lists may use "•" and "、". Every piece of script text leaves here
// HTML-escaped: the only tags in the output are the ones written below.

#include <string>
#include <string_view>
#include <vector>

namespace tellvane::articles {

// Publishing editors drop style sheets and classes on paste, so every element carries its own.
namespace style {
inline constexpr std::string_view BODY = "margin:0;padding:24px 16px;background:#fff;";
inline constexpr std::string_view ARTICLE =
    "max-width:740px;margin:0 auto;font-family:-apple-system,'PingFang SC','Microsoft "
    "YaHei',sans-serif;color:#1a1a1a;font-size:17px;line-height:1.9;";
inline constexpr std::string_view TITLE =
    "font-size:26px;font-weight:800;line-height:1.4;margin:0 0 18px;color:#1a1a1a;";
inline constexpr std::string_view LEAD =
    "font-size:17px;line-height:1.9;color:#555;margin:0 0 22px;padding:14px 16px;background:#"
    "f7f8fa;border-left:4px solid #5b6cff;border-radius:4px;";
inline constexpr std::string_view H2 = "font-size:21px;font-weight:700;line-height:1.5;margin:34px "
                                       "0 14px;color:#1a1a1a;padding-left:12px;border-left:4px "
                                       "solid #5b6cff;";
inline constexpr std::string_view H3 =
    "font-size:18px;font-weight:700;line-height:1.5;margin:26px 0 12px;color:#5b6cff;";
inline constexpr std::string_view P = "margin:0 0 18px;line-height:1.9;";
inline constexpr std::string_view LIST = "margin:0 0 18px;padding-left:1.4em;";
inline constexpr std::string_view LI = "margin:0 0 8px;line-height:1.8;";
inline constexpr std::string_view FIGURE = "margin:22px 0;text-align:center;";
inline constexpr std::string_view IMG =
    "max-width:100%;height:auto;border-radius:10px;display:block;margin:0 auto;";
inline constexpr std::string_view HR = "border:none;border-top:1px solid #eceef3;margin:26px 0;";
inline constexpr std::string_view FOOTNOTE =
    "font-size:13px;color:#9aa1b1;margin-top:30px;padding-top:16px;border-top:1px solid "
    "#eceef3;line-height:1.7;";
inline constexpr std::string_view STRONG = "color:#5b6cff;font-weight:700;";
} // namespace style

enum class BlockKind { h2, h3, p, ul, ol, hr, image };

struct BodyToken {
  BlockKind kind = BlockKind::p;
  std::string html = {};               // h2, h3, p: the inline-rendered text
  std::vector<std::string> items = {}; // ul, ol: each item inline-rendered
  int image = 0;                       // image: 1-based number

  bool operator==(const BodyToken&) const = default;
};

// Trimmed, HTML-escaped, "**text**" (shortest match) turned into the styled strong element.
std::string render_inline(std::string_view text);

// The blocks in reading order; blank lines end a paragraph.
std::vector<BodyToken> tokenize_body(std::string_view markdown);

// Without a single placeholder the images 1…image_count are spread over the text blocks;
// with placeholders a trailing run of images moves in front of the last text block. Either way
// the article ends on text, which the platforms need for their own end-of-article space.
std::vector<BodyToken> place_images(std::vector<BodyToken> tokens, int image_count);

// Rendered HTML back to text: tags removed, the references render_inline writes decoded.
std::string plain_text(std::string_view html);

// The element of a text or rule block with its inline style; nothing for an image.
std::string block_html(const BodyToken& token);
// The Markdown copy of a text or rule block; nothing for an image.
std::string block_markdown(const BodyToken& token);

} // namespace tellvane::articles
