/*
 * Lays out and draws lines of text onto RGB frames with FreeType. A Font picks the first candidate
 * file that opens as a scalable Unicode face, and keeps a pool of FaceSlots, each with its own
 * FreeType library, face and stroker. Every public call leases one slot through FontAccess for its
 * duration, and the slot goes back on return or throw. Measuring (text_width, wrap_text) and
 * placing (layout) share shape and the slot's advance cache. Drawing sets the size and stroke,
 * lays the block out bottom-centred, renders each glyph's outline and fill to bitmaps, then blends
 * all outlines before all fills.
 */
#include "visuals/video/text_overlay.h"

#include "storage/fonts.h"
#include "support/error.h"
#include "support/logging.h"
#include "support/text.h"

#include <fmt/format.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_GLYPH_H
#include FT_STROKER_H

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace tellvane::visuals {

namespace {

// Far beyond any frame this program draws, yet small enough that a glyph bitmap stays cheap.
constexpr int kMaxFontSize = 2048;
// Upper bound on the outline radius in pixels, checked by check_style before the value reaches the
// stroker.
constexpr int kMaxOutlineWidth = 256;

// A function-local static, so the logger is fetched once on first use and then shared.
std::shared_ptr<spdlog::logger> log() {
  static const auto logger = logging::get("visuals.text");
  return logger;
}

// Control characters have no business on screen; a stray tab or newline would otherwise show
// as the font's empty box.
bool is_control(char32_t cp) {
  // Covers the C0 controls below 0x20, DEL, and the C1 range 0x80 to 0x9F.
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
}

// Converts 26.6 fixed point to whole pixels, rounding halves away from zero: 96 gives 2, 95 gives
// 1, and -96 gives -2. Clamping to a quarter of int's range leaves room for callers to add offsets
// without overflowing.
int round26(std::int64_t v) {
  const std::int64_t px = (v >= 0 ? v + 32 : v - 32) / 64;
  return static_cast<int>(std::clamp<std::int64_t>(px, INT_MIN / 4, INT_MAX / 4));
}

// One FreeType library with one face on it and a stroker for the outlines, used by one thread
// at a time. Each has its own library so that opening and closing faces needs no lock.
struct FaceSlot {
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  FT_Stroker stroker = nullptr;
  // 0 means no size has been set yet; set_size compares against this to skip repeated FreeType
  // calls.
  int size = 0;
  // Starts at -1 so the first set_stroke configures the stroker even for radius 0.
  int stroke_radius = -1;
  // The cache belongs to one slot, so it needs no lock. The size is part of the key because hinted
  // advances change with it.
  std::unordered_map<std::uint64_t, FT_Pos> advances; // (size, glyph) -> advance, 26.6

  FaceSlot() = default;
  FaceSlot(const FaceSlot&) = delete;
  FaceSlot& operator=(const FaceSlot&) = delete;
  // The stroker and face belong to the library, so they are freed before it; members left null by
  // a half-built slot are skipped.
  ~FaceSlot() {
    if (stroker) FT_Stroker_Done(stroker);
    if (face) FT_Done_Face(face);
    if (library) FT_Done_FreeType(library);
  }

  void set_size(int px) {
    if (px == size) return;
    // On failure, size keeps its old value, so the next call tries again.
    if (FT_Error err = FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(px)))
      throw Error(fmt::format("字体 {} 无法设为 {} 像素（FreeType 错误 {}）",
                              face->family_name ? face->family_name : "", px, err));
    size = px;
  }

  void set_stroke(int radius_px) {
    if (radius_px == stroke_radius) return;
    // A radius of 3 px becomes 192 in 26.6, with round caps and joins and a miter limit of 0.
    FT_Stroker_Set(stroker, static_cast<FT_Fixed>(radius_px) * 64, FT_STROKER_LINECAP_ROUND,
                   FT_STROKER_LINEJOIN_ROUND, 0);
    stroke_radius = radius_px;
  }

  // Glyphs are loaded the same way for measuring and drawing, so that hinted advances agree.
  static constexpr FT_Int32 kLoadFlags = FT_LOAD_NO_BITMAP;

  FT_Pos advance(FT_UInt glyph) {
    // For example, size 48 and glyph 100 give the key (48 << 32) | 100. A glyph that fails to load
    // is cached with advance 0.
    const std::uint64_t key = (static_cast<std::uint64_t>(size) << 32) | glyph;
    if (auto it = advances.find(key); it != advances.end()) return it->second;
    FT_Pos adv = 0;
    if (FT_Load_Glyph(face, glyph, kLoadFlags) == 0) adv = face->glyph->advance.x;
    advances.emplace(key, adv);
    return adv;
  }

  FT_Pos kerning(FT_UInt left, FT_UInt right) const {
    // left 0 means there is no earlier glyph on the line, and a kerning error counts as no
    // kerning.
    if (!left || !FT_HAS_KERNING(face)) return 0;
    FT_Vector delta{0, 0};
    if (FT_Get_Kerning(face, left, right, FT_KERNING_DEFAULT, &delta) != 0) return 0;
    return delta.x;
  }
};

struct OpenResult {
  std::unique_ptr<FaceSlot> slot;
  std::string error;
};

// Any early return leaves the partly built slot in the local unique_ptr, whose destructor frees
// whatever was created.
OpenResult open_slot(const std::string& path, FT_Long index) {
  OpenResult out;
  auto slot = std::make_unique<FaceSlot>();
  if (FT_Error err = FT_Init_FreeType(&slot->library)) {
    out.error = fmt::format("FreeType 无法初始化（错误 {}）", err);
    return out;
  }
  if (FT_Error err = FT_New_Face(slot->library, path.c_str(), index, &slot->face)) {
    // Kept null so the destructor frees only a face that actually opened.
    slot->face = nullptr;
    out.error = fmt::format("FreeType 错误 {}", err);
    return out;
  }
  // Only scalable faces can be sized to any pixel count and stroked.
  if (!FT_IS_SCALABLE(slot->face)) {
    out.error = "不是可缩放的矢量字体";
    return out;
  }
  // Text is looked up by Unicode code point, so the face needs a Unicode map.
  if (FT_Select_Charmap(slot->face, FT_ENCODING_UNICODE) != 0) {
    out.error = "没有 Unicode 字符映射";
    return out;
  }
  if (FT_Error err = FT_Stroker_New(slot->library, &slot->stroker)) {
    slot->stroker = nullptr;
    out.error = fmt::format("无法创建描边器（错误 {}）", err);
    return out;
  }
  out.slot = std::move(slot);
  return out;
}

// Matches whole space-separated words, so "Sans SC" has the word "SC" and "Sans SCX" does not.
bool has_word(std::string_view name, std::string_view word) {
  for (const auto& part : text::split(name, " "))
    if (part == word) return true;
  return false;
}

// Chinese text in a CJK collection: the collection's first face is often the Japanese one,
// whose forms of many shared characters differ from the mainland ones, so the Simplified
// Chinese face is preferred when the collection has one.
FT_Long preferred_face(FaceSlot& first, const std::string& path) {
  // A single-face file skips the loop and gives 0. Each face is opened on the first slot's library
  // only to read its family name; faces that fail to open are passed over, and the first with the
  // word SC wins.
  const FT_Long count = first.face->num_faces;
  for (FT_Long i = 0; count > 1 && i < count; ++i) {
    FT_Face probe = nullptr;
    if (FT_New_Face(first.library, path.c_str(), i, &probe) != 0) continue;
    const bool simplified = probe->family_name && has_word(probe->family_name, "SC");
    FT_Done_Face(probe);
    if (simplified) return i;
  }
  return 0;
}

} // namespace

// The pool of slots for the chosen face. opened counts every slot in existence, lent ones
// included, and max_faces 0 means no cap.
struct Font::Impl {
  std::string path;
  FT_Long index = 0;
  std::string family;
  std::size_t max_faces = 0;

  // These are mutable because every Font method that uses a slot is const.
  mutable std::mutex mutex;
  mutable std::condition_variable returned;
  mutable std::vector<std::unique_ptr<FaceSlot>> idle;
  mutable std::size_t opened = 0;

  std::unique_ptr<FaceSlot> acquire() const {
    std::unique_lock lock(mutex);
    // Blocks while the cap is reached and every slot is lent out, until a release or a failed open
    // signals.
    returned.wait(lock, [&] { return !idle.empty() || max_faces == 0 || opened < max_faces; });
    if (!idle.empty()) {
      // Idle slots are reused last in, first out.
      auto slot = std::move(idle.back());
      idle.pop_back();
      return slot;
    }
    // The count is taken before the lock is dropped, so other threads respect the cap while this
    // file opens without the lock.
    ++opened;
    lock.unlock();
    auto result = open_slot(path, index);
    if (!result.slot) {
      // Undoes the reservation and wakes one waiter, which may now open a slot of its own; the
      // unique_lock releases the lock as the exception leaves.
      lock.lock();
      --opened;
      returned.notify_one();
      throw Error(ErrorKind::not_found,
                  fmt::format("字体文件 {} 已无法读取：{}", path, result.error));
    }
    return std::move(result.slot);
  }

  void release(std::unique_ptr<FaceSlot> slot) const {
    {
      std::lock_guard lock(mutex);
      idle.push_back(std::move(slot));
    }
    // Notified after the lock is released, so the woken thread does not wait on it.
    returned.notify_one();
  }
};

// A face lent to the current call and handed back when the call ends, exceptions included.
struct FontAccess {
  // Takes a slot when constructed and returns it in the destructor, so an exception inside the
  // call still gives the slot back.
  class Lease {
  public:
    explicit Lease(const Font::Impl& impl) : impl_(impl), slot_(impl.acquire()) {}
    ~Lease() { impl_.release(std::move(slot_)); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    FaceSlot& operator*() const { return *slot_; }
    FaceSlot* operator->() const { return slot_.get(); }

  private:
    const Font::Impl& impl_;
    std::unique_ptr<FaceSlot> slot_;
  };

  // The Font must outlive the returned lease, which refers to its Impl.
  static Lease lease(const Font& font) { return Lease(*font.impl_); }
};

// Uses fonts::all_candidates() as the fallback list.
Font::Font(const std::string& path) : Font(path, fonts::all_candidates()) {}

Font::Font(const std::string& path, const std::vector<std::string>& fallbacks,
           std::size_t max_faces)
    : impl_(std::make_unique<Impl>()) {
  // The requested path is tried first, then the fallbacks in order, skipping empty entries and
  // repeats. So "" with fallbacks a, a, b tries a, and tries b only if a fails.
  std::vector<std::string> order{path};
  order.insert(order.end(), fallbacks.begin(), fallbacks.end());
  std::vector<std::string> tried;
  std::vector<std::string> failures;
  for (const auto& candidate : order) {
    if (candidate.empty() || std::find(tried.begin(), tried.end(), candidate) != tried.end())
      continue;
    tried.push_back(candidate);
    auto first = open_slot(candidate, 0);
    if (!first.slot) {
      failures.push_back(fmt::format("{}（{}）", candidate, first.error));
      continue;
    }
    // If the preferred face fails to reopen, face 0 from the first open is kept.
    FT_Long index = preferred_face(*first.slot, candidate);
    if (index != 0) {
      auto chosen = open_slot(candidate, index);
      if (chosen.slot)
        first = std::move(chosen);
      else
        index = 0;
    }
    if (candidate != path)
      log()->warn("字体 {} 无法使用，改用 {}", path.empty() ? "（未指定）" : path, candidate);
    impl_->path = candidate;
    impl_->index = index;
    impl_->family = first.slot->face->family_name ? first.slot->face->family_name : "";
    impl_->max_faces = max_faces;
    // The slot already open becomes the pool's first idle slot, so opened starts at 1 and the
    // first call needs no new open.
    impl_->opened = 1;
    impl_->idle.push_back(std::move(first.slot));
    return;
  }
  // Reached only when no candidate opened; the message lists each tried path with its error.
  throw Error(ErrorKind::not_found,
              fmt::format("没有可用的字体：{} 无法读取，备选字体也都无法加载。已尝试：{}",
                          path.empty() ? "（未指定字体）" : path,
                          failures.empty() ? "（无）" : text::join(failures, "；")));
}

Font::~Font() = default;

const std::string& Font::path() const {
  return impl_->path;
}
int Font::face_index() const {
  return static_cast<int>(impl_->index);
}
std::string Font::family() const {
  return impl_->family;
}
std::size_t Font::faces_opened() const {
  // Locked because acquire changes opened from other threads.
  std::lock_guard lock(impl_->mutex);
  return impl_->opened;
}

RgbFrame RgbFrame::filled(int width, int height, Rgb colour) {
  // Three bytes per pixel, rows top to bottom; a zero width or height gives an empty buffer.
  if (width < 0 || height < 0) throw Error(fmt::format("画面尺寸无效：{}×{}", width, height));
  RgbFrame frame{width, height, {}};
  frame.pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
  for (std::size_t i = 0; i < frame.pixels.size(); i += 3) {
    frame.pixels[i] = colour.r;
    frame.pixels[i + 1] = colour.g;
    frame.pixels[i + 2] = colour.b;
  }
  return frame;
}

Rgb RgbFrame::at(int x, int y) const {
  // x 2 and y 1 on a 4-wide frame give (1 × 4 + 2) × 3 = 18. vector::at throws once the index
  // passes the end of the buffer.
  const std::size_t i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                         static_cast<std::size_t>(x)) *
                        3;
  return {pixels.at(i), pixels.at(i + 1), pixels.at(i + 2)};
}

namespace {

void check_size(int font_size) {
  // Bounds font_size before it reaches FreeType.
  if (font_size < 1 || font_size > kMaxFontSize)
    throw Error(fmt::format("字号无效：{}（应在 1 到 {} 之间）", font_size, kMaxFontSize));
}

struct Shaped {
  FT_UInt glyph = 0;
  // pen is where the glyph starts, with kerning already applied.
  std::int64_t pen = 0; // 26.6, from the line's start
};

// Glyphs of one line with their pen positions; returns the line's advance in 26.6.
std::int64_t shape(FaceSlot& slot, std::string_view line, std::vector<Shaped>* out) {
  // A null out means measure only. Control characters are skipped without resetting previous, so
  // kerning pairs the glyphs on either side of them.
  std::int64_t pen = 0;
  FT_UInt previous = 0;
  std::size_t pos = 0;
  while (pos < line.size()) {
    const char32_t cp = text::next_code_point(line, pos);
    if (is_control(cp)) continue;
    // A character the face lacks gets glyph 0, and that glyph's advance.
    const FT_UInt glyph = FT_Get_Char_Index(slot.face, cp);
    pen += slot.kerning(previous, glyph);
    if (out) out->push_back({glyph, pen});
    pen += slot.advance(glyph);
    previous = glyph;
  }
  return pen;
}

} // namespace

// Measures the text as one line, rounded to whole pixels; line breaks are control characters and
// add nothing.
int text_width(const Font& font, std::string_view text, int font_size) {
  check_size(font_size);
  auto slot = FontAccess::lease(font);
  slot->set_size(font_size);
  return round26(shape(*slot, text, nullptr));
}

// Breaks greedily at any character, not at word boundaries.
std::vector<std::string> wrap_text(const Font& font, std::string_view text, int font_size,
                                   int max_width) {
  check_size(font_size);
  auto slot = FontAccess::lease(font);
  slot->set_size(font_size);
  // max_width is given in pixels and compared in 26.6.
  const std::int64_t limit = static_cast<std::int64_t>(max_width) * 64;

  std::vector<std::string> lines;
  std::string line;
  std::int64_t width = 0;
  bool visible = false; // control characters alone do not make a line
  FT_UInt previous = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t cp = text::next_code_point(text, pos);
    const std::string_view bytes = text.substr(start, pos - start);
    // Control bytes stay in the line text but add no width; shape skips them when the line is
    // measured again.
    if (is_control(cp)) {
      line.append(bytes);
      continue;
    }
    const FT_UInt glyph = FT_Get_Char_Index(slot->face, cp);
    const std::int64_t joined = width + slot->kerning(previous, glyph) + slot->advance(glyph);
    // A glyph that would pass the limit starts a new line, unless the line has no visible glyph
    // yet. So a glyph wider than max_width, or any glyph when max_width is 0 or less, still gets a
    // line. With a 100 px limit and 40 px glyphs, the widths run 40, 80, then 120, which breaks.
    if (joined > limit && visible) {
      lines.push_back(std::move(line));
      line.assign(bytes);
      // The new line's width is just this advance, with no kerning across the break.
      width = slot->advance(glyph);
    } else {
      line.append(bytes);
      width = joined;
    }
    visible = true;
    previous = glyph;
  }
  // Empty text gives no lines, and trailing control bytes stay on the last line.
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

namespace {

struct VerticalMetrics {
  int ascender = 0;
  int descender = 0; // positive, below the baseline
};

VerticalMetrics vertical_metrics(const FaceSlot& slot) {
  const auto& m = slot.face->size->metrics;
  // Rounded up to whole pixels, and FreeType's descender is negative, so it is negated. An
  // ascender of 2200 in 26.6 is 34.375 px and becomes 35.
  return {static_cast<int>((m.ascender + 63) >> 6), static_cast<int>((-m.descender + 63) >> 6)};
}

// The block's bottom edge sits bottom_offset above the frame's bottom, and lines stack upward,
// each centred across the frame. With frame height 720, offset 60, and two lines of height 40 with
// spacing 10, bottom is 660, height 90 and top 570; the baselines fall at 570 and 620 plus the
// ascender. No lines give top equal to bottom.
BlockLayout layout(FaceSlot& slot, const std::vector<std::string>& lines, const TextStyle& style,
                   int frame_width, int frame_height) {
  const VerticalMetrics vm = vertical_metrics(slot);
  BlockLayout out;
  out.line_height = vm.ascender + vm.descender;
  const std::int64_t n = static_cast<std::int64_t>(lines.size());
  const std::int64_t pitch = static_cast<std::int64_t>(out.line_height) + style.line_spacing;
  const std::int64_t bottom = static_cast<std::int64_t>(frame_height) - style.bottom_offset;
  const std::int64_t height = n == 0 ? 0 : n * out.line_height + (n - 1) * style.line_spacing;
  const std::int64_t top = bottom - height;
  auto clamp = [](std::int64_t v) {
    return static_cast<int>(std::clamp<std::int64_t>(v, INT_MIN / 4, INT_MAX / 4));
  };
  out.top = clamp(top);
  out.bottom = clamp(bottom);
  for (std::int64_t i = 0; i < n; ++i) {
    const int width = round26(shape(slot, lines[static_cast<std::size_t>(i)], nullptr));
    // A line wider than the frame gets a negative x.
    const std::int64_t x = (static_cast<std::int64_t>(frame_width) - width) / 2;
    out.lines.push_back({clamp(x), clamp(top + i * pitch + vm.ascender), width});
  }
  return out;
}

void check_style(const TextStyle& style) {
  check_size(style.font_size);
  if (style.outline_width < 0 || style.outline_width > kMaxOutlineWidth)
    throw Error(fmt::format("描边宽度无效：{}（应在 0 到 {} 之间）", style.outline_width,
                            kMaxOutlineWidth));
}

// Lets GlyphPtr free glyphs with FT_Done_Glyph.
struct GlyphDeleter {
  void operator()(FT_Glyph g) const { FT_Done_Glyph(g); }
};
using GlyphPtr = std::unique_ptr<std::remove_pointer_t<FT_Glyph>, GlyphDeleter>;

struct Rendered {
  GlyphPtr outline; // bitmap glyph, or empty
  GlyphPtr fill;    // bitmap glyph, or empty
  int x = 0;        // pen position
  int y = 0;        // baseline
};

// Takes ownership either way. With destroy set, FreeType replaces the glyph with the bitmap glyph
// and frees the original on success; on failure the glyph is freed here.
GlyphPtr to_bitmap(FT_Glyph glyph) {
  if (FT_Glyph_To_Bitmap(&glyph, FT_RENDER_MODE_NORMAL, nullptr, 1) != 0) {
    FT_Done_Glyph(glyph);
    return nullptr;
  }
  return GlyphPtr(glyph);
}

std::uint8_t mix(std::uint8_t under, std::uint8_t over, unsigned alpha) {
  // A rounded integer blend: alpha 255 gives over, and alpha 0 gives under. With under 0, over 255
  // and alpha 128, it gives (32640 + 127) / 255 = 128.
  return static_cast<std::uint8_t>((over * alpha + under * (255u - alpha) + 127u) / 255u);
}

void blend(RgbFrame& frame, FT_Glyph glyph, int pen_x, int baseline, Rgb colour) {
  // Anything other than a non-empty mono or gray bitmap is left undrawn.
  if (!glyph || glyph->format != FT_GLYPH_FORMAT_BITMAP) return;
  const auto bg = reinterpret_cast<FT_BitmapGlyph>(glyph);
  const FT_Bitmap& bm = bg->bitmap;
  if (!bm.buffer || bm.rows == 0 || bm.width == 0) return;
  const bool mono = bm.pixel_mode == FT_PIXEL_MODE_MONO;
  if (!mono && bm.pixel_mode != FT_PIXEL_MODE_GRAY) return;
  // Gray levels are scaled to 0–255 alpha below, and mono counts as two levels.
  const unsigned grays = mono ? 2 : std::max(2u, static_cast<unsigned>(bm.num_grays));

  const std::int64_t left = static_cast<std::int64_t>(pen_x) + bg->left;
  const std::int64_t top = static_cast<std::int64_t>(baseline) - bg->top;
  const std::int64_t rows = bm.rows;
  const std::int64_t cols = bm.width;
  // The row and column ranges are clipped to the frame. A bitmap with top -3 starts at row 3, and
  // one entirely off the frame gives an empty range.
  const std::int64_t r0 = std::max<std::int64_t>(0, -top);
  const std::int64_t r1 = std::min<std::int64_t>(rows, frame.height - top);
  const std::int64_t c0 = std::max<std::int64_t>(0, -left);
  const std::int64_t c1 = std::min<std::int64_t>(cols, frame.width - left);
  const std::int64_t pitch = bm.pitch < 0 ? -static_cast<std::int64_t>(bm.pitch) : bm.pitch;
  for (std::int64_t r = r0; r < r1; ++r) {
    // A negative pitch means the rows are stored bottom-up.
    const unsigned char* src = bm.buffer + (bm.pitch >= 0 ? r : rows - 1 - r) * pitch;
    std::uint8_t* dst =
        frame.pixels.data() + ((top + r) * static_cast<std::int64_t>(frame.width) + left + c0) * 3;
    for (std::int64_t c = c0; c < c1; ++c, dst += 3) {
      unsigned alpha;
      if (mono)
        alpha = (src[c >> 3] & (0x80u >> (c & 7))) ? 255u : 0u;
      else
        alpha = grays == 256 ? src[c] : src[c] * 255u / (grays - 1);
      if (alpha == 0) continue;
      dst[0] = mix(dst[0], colour.r, alpha);
      dst[1] = mix(dst[1], colour.g, alpha);
      dst[2] = mix(dst[2], colour.b, alpha);
    }
  }
}

} // namespace

BlockLayout layout_text_block(const Font& font, const std::vector<std::string>& lines,
                              const TextStyle& style, int frame_width, int frame_height) {
  // Validates the style before leasing a slot.
  check_style(style);
  auto slot = FontAccess::lease(font);
  slot->set_size(style.font_size);
  return layout(*slot, lines, style, frame_width, frame_height);
}

void draw_text_block(RgbFrame& frame, const Font& font, const std::vector<std::string>& lines,
                     const TextStyle& style) {
  check_style(style);
  // The buffer must hold exactly width × height × 3 bytes.
  if (frame.width < 0 || frame.height < 0 ||
      frame.pixels.size() !=
          static_cast<std::size_t>(frame.width) * static_cast<std::size_t>(frame.height) * 3)
    throw Error(fmt::format("画面数据与尺寸不符：{}×{} 需要 {} 字节，实际 {} 字节", frame.width,
                            frame.height,
                            static_cast<std::size_t>(std::max(frame.width, 0)) *
                                static_cast<std::size_t>(std::max(frame.height, 0)) * 3,
                            frame.pixels.size()));
  // Returns before leasing a slot when there is nothing to draw.
  if (lines.empty() || frame.width == 0 || frame.height == 0) return;

  auto slot = FontAccess::lease(font);
  // The size is set before layout, since layout reads its metrics from the slot's current size.
  slot->set_size(style.font_size);
  slot->set_stroke(style.outline_width);
  const BlockLayout placed = layout(*slot, lines, style, frame.width, frame.height);
  const VerticalMetrics vm = vertical_metrics(*slot);
  // Ink may reach past the advance and the line box; a glyph farther than this from the frame
  // cannot touch it and is not rendered at all.
  const std::int64_t margin = 2 * static_cast<std::int64_t>(style.font_size) + style.outline_width;

  std::vector<Rendered> rendered;
  std::vector<Shaped> shaped;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const LinePlacement& line = placed.lines[i];
    // Skips lines whose box, widened by margin, lies wholly above or below the frame; font size 48
    // with outline 3 gives a margin of 99 px.
    if (static_cast<std::int64_t>(line.baseline) + vm.descender + margin < 0 ||
        static_cast<std::int64_t>(line.baseline) - vm.ascender - margin > frame.height)
      continue;
    shaped.clear();
    shape(*slot, lines[i], &shaped);
    for (const Shaped& s : shaped) {
      const std::int64_t pen = static_cast<std::int64_t>(line.x) + round26(s.pen);
      if (pen + margin < 0 || pen - margin > frame.width) continue;
      // A glyph that fails to load or copy is skipped, and the rest of the line still draws.
      if (FT_Load_Glyph(slot->face, s.glyph, FaceSlot::kLoadFlags) != 0) continue;
      FT_Glyph glyph = nullptr;
      if (FT_Get_Glyph(slot->face->glyph, &glyph) != 0) continue;
      Rendered r;
      r.x = static_cast<int>(pen);
      r.y = line.baseline;
      // Only outline-format glyphs are stroked. The stroked copy replaces ring on success and is
      // freed on failure, leaving r.outline empty.
      if (style.outline_width > 0 && glyph->format == FT_GLYPH_FORMAT_OUTLINE) {
        FT_Glyph ring = nullptr;
        if (FT_Glyph_Copy(glyph, &ring) == 0) {
          if (FT_Glyph_Stroke(&ring, slot->stroker, 1) == 0)
            r.outline = to_bitmap(ring);
          else
            FT_Done_Glyph(ring);
        }
      }
      r.fill = to_bitmap(glyph);
      rendered.push_back(std::move(r));
    }
  }
  // Every outline goes down before any fill, so one glyph's outline never covers a neighbour's
  // fill.
  for (const Rendered& r : rendered)
    blend(frame, r.outline.get(), r.x, r.y, style.outline);
  for (const Rendered& r : rendered)
    blend(frame, r.fill.get(), r.x, r.y, style.fill);
}

// Splits at line breaks, drops blank lines, and wraps each remaining line to style.max_width.
std::vector<std::string> block_lines(const Font& font, std::string_view text,
                                     const TextStyle& style) {
  std::vector<std::string> out;
  for (const auto& line : text::split_lines(text)) {
    if (text::is_blank(line)) continue;
    for (auto& wrapped : wrap_text(font, line, style.font_size, style.max_width))
      out.push_back(std::move(wrapped));
  }
  return out;
}

// Draws with the fixed kHighlightStyle, both for wrapping and for placement.
void draw_highlight(RgbFrame& frame, const Font& font, std::string_view text) {
  draw_text_block(frame, font, block_lines(font, text, kHighlightStyle), kHighlightStyle);
}

void draw_subtitle(RgbFrame& frame, const Font& font, std::string_view text) {
  draw_text_block(frame, font, block_lines(font, text, kSubtitleStyle), kSubtitleStyle);
}

} // namespace tellvane::visuals
