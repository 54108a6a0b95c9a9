/*
 * Turns the article body's line-based Markdown into block tokens, then renders each block as
 * inline-styled HTML or as plain Markdown. tokenize_body splits the text into lines and classifies
 * each line with the rule helpers; the first rule that matches wins. It then groups the lines:
 * adjacent text lines become one paragraph, and list items gather across blank lines. place_images
 * either moves a trailing run of placeholders or spreads numbered images over the text blocks.
 * block_html and block_markdown render the tokens, and plain_text reverses render_inline for the
 * Markdown copy.
 */
#include "articles/article_body.h"

#include "support/text.h"

#include <algorithm>
#include <fmt/format.h>
#include <optional>

namespace tellvane::articles {

namespace {

// Code-point cursor over one line: the rules below are about "#", digits and CJK brackets, so
// they read code points, never bytes.
struct Cursor {
  // A view of the line; the string it was built from must outlive the cursor.
  std::u32string_view s;
  std::size_t i = 0;

  bool done() const { return i >= s.size(); }
  char32_t peek() const { return done() ? U'\0' : s[i]; }
  void skip_spaces() {
    while (!done() && text::is_space(s[i]))
      ++i;
  }
  bool take(char32_t c) {
    if (peek() != c) return false;
    ++i;
    return true;
  }
  bool take_any(std::u32string_view chars) {
    if (done() || chars.find(s[i]) == std::u32string_view::npos) return false;
    ++i;
    return true;
  }
  bool take_word(std::u32string_view word) {
    if (s.substr(i, word.size()) != word) return false;
    i += word.size();
    return true;
  }
  // Only ASCII 0–9 count, and a return of 0 means no number starts here.
  std::size_t take_digits() {
    const std::size_t start = i;
    while (!done() && s[i] >= U'0' && s[i] <= U'9')
      ++i;
    return i - start;
  }
  // std::min keeps substr from throwing should i stand past the end.
  std::string rest() const { return text::from_u32(s.substr(std::min(i, s.size()))); }
};

// "[配图3]", "【插图 2】", "[ 图 1 ]": the whole line, any bracket of either kind on each side.
std::optional<int> placeholder_number(std::u32string_view line) {
  // Example: "【插图 2】" takes 【, the word 插图, the digit 2 and then 】 with nothing after it, giving
  // 2. "[图2] 说明" fails at the final done() check.
  Cursor c{line};
  c.skip_spaces();
  if (!c.take_any(U"[【")) return std::nullopt;
  c.skip_spaces();
  // "[配 图1]" matches none of the three words, because 配 alone is neither a word nor 图.
  if (!c.take_word(U"配图") && !c.take_word(U"插图") && !c.take(U'图')) return std::nullopt;
  c.skip_spaces();
  const std::size_t start = c.i;
  const std::size_t digits = c.take_digits();
  // Nine digits still fit an int; a longer number names no image this article can have.
  if (digits == 0 || digits > 9) return std::nullopt;
  // The span holds at most nine ASCII digits, so stoi cannot throw; "007" gives 7 and "0" gives 0.
  const int number = std::stoi(text::from_u32(line.substr(start, digits)));
  c.skip_spaces();
  if (!c.take_any(U"]】")) return std::nullopt;
  c.skip_spaces();
  if (!c.done()) return std::nullopt;
  return number;
}

// After trimming, the line must be at least three hyphens and nothing else: " ----- " is a rule,
// while "--" and "- - -" are not. classify tests this before bullet_item, so "---" never becomes
// an item.
bool is_rule(std::u32string_view line) {
  const std::u32string trimmed = text::to_u32(text::strip(text::from_u32(line)));
  return trimmed.size() >= 3 &&
         std::all_of(trimmed.begin(), trimmed.end(), [](char32_t c) { return c == U'-'; });
}

struct Heading {
  BlockKind kind;
  std::string text;
};

// The hashes must open the line with no indent and be followed by white space. "## x" is h2, while
// "### x" and "#### x" are h3; "# x", "##x" and "#####" fall through to the other rules.
std::optional<Heading> heading(std::u32string_view line) {
  Cursor c{line};
  std::size_t hashes = 0;
  while (c.take(U'#'))
    ++hashes;
  if (hashes < 2 || hashes > 4 || c.done() || !text::is_space(c.peek())) return std::nullopt;
  const std::string rest = c.rest();
  // A line of hashes and spaces only is not a heading; kept text still has its leading space,
  // which render_inline strips.
  if (text::is_blank(rest)) return std::nullopt;
  return Heading{hashes == 2 ? BlockKind::h2 : BlockKind::h3, rest};
}

// The item text after the marker; the marker must be followed by white space.
std::optional<std::string> bullet_item(std::u32string_view line) {
  Cursor c{line};
  c.skip_spaces();
  // "**粗体** 开头" is no item: the second "*" is not white space, so bold at the start of a line
  // stays paragraph text.
  if (!c.take_any(U"-*•") || c.done() || !text::is_space(c.peek())) return std::nullopt;
  return c.rest();
}

std::optional<std::string> numbered_item(std::u32string_view line) {
  Cursor c{line};
  c.skip_spaces();
  // "1、 第一" is an item, while "1.5倍" and "2024年" are not, because no white space follows the
  // marker.
  if (c.take_digits() == 0 || !c.take_any(U".、)") || c.done() || !text::is_space(c.peek()))
    return std::nullopt;
  return c.rest();
}

enum class LineKind { blank, image, rule, heading, bullet, numbered, text };

struct Line {
  LineKind kind = LineKind::text;
  std::string text = {};
  BlockKind heading_kind = BlockKind::h2;
  int image = 0;
};

// Text lines keep their raw form, indentation included; they are stripped only when a paragraph is
// joined.
Line classify(std::string_view raw) {
  if (text::is_blank(raw)) return {.kind = LineKind::blank};
  const std::u32string line = text::to_u32(raw);
  if (auto n = placeholder_number(line)) return {.kind = LineKind::image, .image = *n};
  if (is_rule(line)) return {.kind = LineKind::rule};
  if (auto h = heading(line))
    return {.kind = LineKind::heading, .text = h->text, .heading_kind = h->kind};
  if (auto item = bullet_item(line)) return {.kind = LineKind::bullet, .text = *item};
  if (auto item = numbered_item(line)) return {.kind = LineKind::numbered, .text = *item};
  return {.kind = LineKind::text, .text = std::string(raw)};
}

// Round half to even of numerator / denominator, both non-negative.
long long round_half_even(long long numerator, long long denominator) {
  const long long q = numerator / denominator;
  const long long twice_remainder = 2 * (numerator % denominator);
  if (twice_remainder > denominator) return q + 1;
  if (twice_remainder == denominator) return q % 2 == 0 ? q : q + 1;
  return q;
}

bool is_text_block(const BodyToken& t) {
  return t.kind == BlockKind::p || t.kind == BlockKind::ul || t.kind == BlockKind::ol;
}

// Decodes in one left-to-right pass: "&amp;lt;" becomes "&lt;", not "<", because scanning resumes
// after a replaced reference. Any other "&" is copied as is.
std::string decode_references(std::string_view s) {
  static constexpr std::pair<std::string_view, char> kRefs[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''}};
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    bool replaced = false;
    if (s[i] == '&') {
      for (const auto& [ref, c] : kRefs) {
        if (s.substr(i, ref.size()) == ref) {
          out += c;
          i += ref.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += s[i++];
  }
  return out;
}

} // namespace

std::string render_inline(std::string_view raw) {
  // Escaping comes first, so the text between the marks is already escaped when it is wrapped.
  const std::string escaped = text::escape_html(text::strip(raw));
  std::string out;
  out.reserve(escaped.size());
  std::size_t i = 0;
  while (i < escaped.size()) {
    if (escaped.compare(i, 2, "**") == 0) {
      // At least one character inside, as a non-greedy ".+?" between the marks would need.
      const std::size_t close = escaped.find("**", i + 3);
      if (close != std::string::npos) {
        out += fmt::format("<strong style=\"{}\">{}</strong>", style::STRONG,
                           escaped.substr(i + 2, close - i - 2));
        i = close + 2;
        continue;
      }
    }
    out += escaped[i++];
  }
  return out;
}

std::vector<BodyToken> tokenize_body(std::string_view markdown) {
  std::vector<Line> lines;
  for (const std::string& raw : text::split_lines(markdown))
    lines.push_back(classify(raw));

  std::vector<BodyToken> tokens;
  for (std::size_t i = 0; i < lines.size();) {
    const Line& line = lines[i];
    switch (line.kind) {
    case LineKind::blank:
      ++i;
      break;
    case LineKind::image:
      tokens.push_back({.kind = BlockKind::image, .image = line.image});
      ++i;
      break;
    case LineKind::rule:
      tokens.push_back({.kind = BlockKind::hr});
      ++i;
      break;
    case LineKind::heading:
      tokens.push_back({.kind = line.heading_kind, .html = render_inline(line.text)});
      ++i;
      break;
    case LineKind::bullet:
    case LineKind::numbered: {
      // A list goes on across blank lines to the next item of its kind: a model often leaves a
      // blank line between items, and two lists would number the second one from 1 again.
      BodyToken list{.kind = line.kind == LineKind::bullet ? BlockKind::ul : BlockKind::ol};
      // i advances only past items, so blanks after the last item are left for the outer loop to
      // skip. Example: item, blank, item, text gives one list of two items; a numbered line after
      // bullets ends the list.
      std::size_t j = i;
      while (j < lines.size()) {
        if (lines[j].kind == line.kind) {
          list.items.push_back(render_inline(lines[j].text));
          i = ++j;
        } else if (lines[j].kind == LineKind::blank) {
          ++j;
        } else {
          break;
        }
      }
      tokens.push_back(std::move(list));
      break;
    }
    case LineKind::text: {
      std::string joined;
      // A blank, heading, image, rule or list line ends the paragraph.
      while (i < lines.size() && lines[i].kind == LineKind::text)
        joined += text::strip(lines[i++].text);
      tokens.push_back({.kind = BlockKind::p, .html = render_inline(joined)});
      break;
    }
    }
  }
  return tokens;
}

std::vector<BodyToken> place_images(std::vector<BodyToken> tokens, int image_count) {
  const bool has_placeholder = std::any_of(
      tokens.begin(), tokens.end(), [](const BodyToken& t) { return t.kind == BlockKind::image; });

  // When placeholders are present, image_count is ignored and the numbers are kept as written.
  if (has_placeholder) {
    std::size_t run_start = tokens.size();
    while (run_start > 0 && tokens[run_start - 1].kind == BlockKind::image)
      --run_start;
    // Nothing moves when the body does not end on images, or when it holds nothing but images.
    if (run_start == tokens.size() || run_start == 0) return tokens;
    // [..., last text, img, img] → [..., img, img, last text]
    std::rotate(tokens.begin() + static_cast<std::ptrdiff_t>(run_start) - 1,
                tokens.begin() + static_cast<std::ptrdiff_t>(run_start), tokens.end());
    return tokens;
  }

  if (image_count <= 0) return tokens;
  std::vector<std::size_t> anchors;
  for (std::size_t i = 0; i < tokens.size(); ++i)
    if (is_text_block(tokens[i])) anchors.push_back(i);
  if (anchors.empty()) {
    for (int n = 1; n <= image_count; ++n)
      tokens.push_back({.kind = BlockKind::image, .image = n});
    return tokens;
  }
  // With two or more text blocks, the last one gets no images, so a text block follows every
  // image. A lone text block stays the only anchor.
  if (anchors.size() > 1) anchors.pop_back();

  const auto a = static_cast<long long>(anchors.size());
  std::vector<std::vector<int>> after(tokens.size());
  for (int i = 0; i < image_count; ++i) {
    // Example with a = 3 and image_count = 3: 3/4 → 1, 6/4 is a tie with odd 1 → 2, and 9/4 → 2.
    // With a = 1 and two images, 2/3 rounds to 1, and the cap brings it back to 0.
    const long long index = std::min(round_half_even((i + 1) * a, image_count + 1LL), a - 1);
    after[anchors[static_cast<std::size_t>(index)]].push_back(i + 1);
  }
  std::vector<BodyToken> placed;
  placed.reserve(tokens.size() + static_cast<std::size_t>(image_count));
  // Images follow their anchor in the order they were pushed, so the numbers ascend through the
  // article.
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    placed.push_back(std::move(tokens[i]));
    for (int n : after[i])
      placed.push_back({.kind = BlockKind::image, .image = n});
  }
  return placed;
}

std::string plain_text(std::string_view html) {
  std::string stripped;
  stripped.reserve(html.size());
  bool in_tag = false;
  // Everything from '<' to the next '>' is dropped, and a '>' outside a tag is kept.
  for (char c : html) {
    if (c == '<')
      in_tag = true;
    else if (c == '>' && in_tag)
      in_tag = false;
    else if (!in_tag)
      stripped += c;
  }
  // Decoding comes after stripping, so an escaped "&lt;" turns into "<" only once the tags are
  // gone and is never read as a tag.
  return decode_references(stripped);
}

std::string block_html(const BodyToken& token) {
  auto list = [&](std::string_view tag) {
    std::string out = fmt::format("<{} style=\"{}\">", tag, style::LIST);
    for (const auto& item : token.items)
      out += fmt::format("<li style=\"{}\">{}</li>", style::LI, item);
    return out + fmt::format("</{}>", tag);
  };
  switch (token.kind) {
  case BlockKind::h2:
    return fmt::format("<h2 style=\"{}\">{}</h2>", style::H2, token.html);
  case BlockKind::h3:
    return fmt::format("<h3 style=\"{}\">{}</h3>", style::H3, token.html);
  case BlockKind::p:
    return fmt::format("<p style=\"{}\">{}</p>", style::P, token.html);
  case BlockKind::ul:
    return list("ul");
  case BlockKind::ol:
    return list("ol");
  case BlockKind::hr:
    return fmt::format("<hr style=\"{}\">", style::HR);
  case BlockKind::image:
    break;
  }
  return {};
}

std::string block_markdown(const BodyToken& token) {
  auto list = [&](std::string_view marker) {
    std::vector<std::string> lines;
    for (const auto& item : token.items)
      lines.push_back(fmt::format("{} {}", marker, plain_text(item)));
    return text::join(lines, "\n");
  };
  switch (token.kind) {
  case BlockKind::h2:
    return "## " + plain_text(token.html);
  case BlockKind::h3:
    return "### " + plain_text(token.html);
  case BlockKind::p:
    return plain_text(token.html);
  case BlockKind::ul:
    return list("-");
  case BlockKind::ol:
    // Every ordered item is written as "1.", and the Markdown reader does the numbering.
    return list("1.");
  case BlockKind::hr:
    return "---";
  case BlockKind::image:
    break;
  }
  return {};
}

} // namespace tellvane::articles
