#pragma once

// Text burnt into still frames before they are encoded: the highlight line on a scene and the
// subtitle frames. Lines are drawn with FreeType, each glyph ringed by an exact stroked outline
// and alpha-blended into packed RGB pixels.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tellvane::visuals {

struct Rgb {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

// 3 bytes per pixel, row-major, no padding between rows.
struct RgbFrame {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;

  static RgbFrame filled(int width, int height, Rgb colour);
  Rgb at(int x, int y) const;
};

struct TextStyle {
  int font_size = 0;     // pixels per em
  Rgb fill;              //
  Rgb outline;           //
  int outline_width = 0; // pixels beyond the glyph contour; 0 draws no outline
  int line_spacing = 0;  // pixels between one line's box and the next
  int max_width = 0;     // wrapping limit in pixels
  int bottom_offset = 0; // pixels between the block's bottom and the frame's bottom
};

inline constexpr Rgb kBlack{0, 0, 0};
inline constexpr Rgb kWhite{255, 255, 255};
inline constexpr Rgb kYellow{255, 255, 0};

inline constexpr int kTextMaxWidth = 1760;

inline constexpr TextStyle kHighlightStyle{.font_size = 46,
                                           .fill = kYellow,
                                           .outline = kBlack,
                                           .outline_width = 2,
                                           .line_spacing = 8,
                                           .max_width = kTextMaxWidth,
                                           .bottom_offset = 140};

inline constexpr TextStyle kSubtitleStyle{.font_size = 45,
                                          .fill = kWhite,
                                          .outline = kBlack,
                                          .outline_width = 5,
                                          .line_spacing = 8,
                                          .max_width = kTextMaxWidth,
                                          .bottom_offset = 77};

// One scalable font face, opened once and then usable from any number of threads at a time.
// A FreeType face may only be used by one thread at once, so the font keeps a small pool of
// faces on the same file and lends one to each drawing or measuring call; the pool grows to
// the number of callers that ever ran at the same time, or stops at `max_faces` (0: no limit)
// and makes further callers wait.
class Font {
public:
  // `path` first, then the fonts this installation knows of (fonts::all_candidates()).
  explicit Font(const std::string& path);
  // `path` first, then `fallbacks` in order; the first file FreeType can open as a scalable
  // face wins. Throws Error when none can.
  Font(const std::string& path, const std::vector<std::string>& fallbacks,
       std::size_t max_faces = 0);
  ~Font();
  Font(const Font&) = delete;
  Font& operator=(const Font&) = delete;

  // The file actually in use, and its face within a collection.
  const std::string& path() const;
  int face_index() const;
  std::string family() const;
  // Faces opened so far (the pool's size).
  std::size_t faces_opened() const;

  struct Impl;

private:
  friend struct FontAccess;
  std::unique_ptr<Impl> impl_;
};

// Width in pixels of one line: the sum of its glyph advances, kerning included.
int text_width(const Font& font, std::string_view text, int font_size);

// Adds code points one at a time; when the line with the next one would be wider than
// `max_width` and the line is not empty, the next one starts a new line. A single code point
// wider than the limit thus keeps a line of its own. Empty text gives no lines.
std::vector<std::string> wrap_text(const Font& font, std::string_view text, int font_size,
                                   int max_width);

// Where draw_text_block puts each line. Boxes span the font's ascender to descender, so the
// baseline does not move with the letters a line happens to contain.
struct LinePlacement {
  int x = 0;        // left edge of the first advance
  int baseline = 0; // row of the baseline
  int width = 0;
};
struct BlockLayout {
  std::vector<LinePlacement> lines;
  int top = 0;    // first row of the first line's box
  int bottom = 0; // one past the last row of the last line's box
  int line_height = 0;
};

BlockLayout layout_text_block(const Font& font, const std::vector<std::string>& lines,
                              const TextStyle& style, int frame_width, int frame_height);

// Lines stacked `line_spacing` apart, each centred horizontally, the block's bottom
// `bottom_offset` above the frame's bottom. Every outline of the block is drawn before any
// fill, so a neighbour's outline never eats into a glyph. Whatever falls outside is clipped.
void draw_text_block(RgbFrame& frame, const Font& font, const std::vector<std::string>& lines,
                     const TextStyle& style);

// The text's non-blank lines, each wrapped to the style's width.
std::vector<std::string> block_lines(const Font& font, std::string_view text,
                                     const TextStyle& style);

// The highlight line of a scene (pass the bold font) and a subtitle frame.
void draw_highlight(RgbFrame& frame, const Font& font, std::string_view text);
void draw_subtitle(RgbFrame& frame, const Font& font, std::string_view text);

} // namespace tellvane::visuals
