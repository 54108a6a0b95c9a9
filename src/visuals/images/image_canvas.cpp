/*
 * Turns image bytes from the generation services into PNG and, through fit_onto_canvas, into a
 * picture of an exact pixel size. parse_image_size and aspect_ratio_of read "WxH" strings. as_png
 * passes PNG through and re-encodes any other format. fit_onto_canvas decodes the bytes, brings
 * them to three 8-bit sRGB bands with as_rgb, scales them to fit, pads with a corner-average
 * colour and encodes the result with png_of. Decoding paths call ensure_vips first, and each
 * libvips failure goes through fail, which throws a business Error carrying the libvips message.
 */
#include "visuals/images/image_canvas.h"

#include "support/error.h"
#include "visuals/images/vips_image.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

namespace tellvane::visuals {

namespace {

// Accepts only a whole string of decimal digits with a positive value. A sign, trailing text,
// overflow, zero or an empty view all give 0, which callers treat as unreadable.
int to_int(std::string_view digits) {
  int value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() || value <= 0) return 0;
  return value;
}

[[noreturn]] void fail(std::string_view what) {
  throw Error(ErrorKind::business,
              std::string(what) + "：" + take_vips_error() + "；请重新生成这张图");
}

// Three 8-bit sRGB bands without alpha, whatever the service sent (grey, palette, RGBA).
VipsImagePtr as_rgb(VipsImagePtr image) {
  VipsImage* out = nullptr;
  // Alpha is flattened before the band check, so grey with alpha (2 bands) becomes 1 band here and
  // then 3 bands in the colourspace step. Each step replaces the held image with its own output.
  if (vips_image_hasalpha(image.get())) {
    if (vips_flatten(image.get(), &out, nullptr)) fail("图片无法处理");
    image.reset(out);
  }
  if (vips_image_get_interpretation(image.get()) != VIPS_INTERPRETATION_sRGB ||
      vips_image_get_bands(image.get()) != 3) {
    if (vips_colourspace(image.get(), &out, VIPS_INTERPRETATION_sRGB, nullptr))
      fail("图片无法处理");
    image.reset(out);
  }
  // Casting last means the corner sampling and PNG encoding below work on 0–255 values in every
  // band.
  if (vips_image_get_format(image.get()) != VIPS_FORMAT_UCHAR) {
    if (vips_cast(image.get(), &out, VIPS_FORMAT_UCHAR, nullptr)) fail("图片无法处理");
    image.reset(out);
  }
  return image;
}

// Encodes into a buffer that libvips allocates; the bytes are copied into the string before the
// buffer is released with g_free.
std::string png_of(const VipsImagePtr& image) {
  void* buffer = nullptr;
  size_t length = 0;
  if (vips_pngsave_buffer(image.get(), &buffer, &length, nullptr)) fail("图片保存失败");
  std::string png(static_cast<const char*>(buffer), length);
  g_free(buffer);
  return png;
}

} // namespace

// Splits at the first 'x' only: "2560x1440" gives {2560, 1440}, while "2560X1440", "x1440" and
// "10x20x30" give nothing because one side fails to_int.
std::optional<std::pair<int, int>> parse_image_size(std::string_view size) {
  const auto x = size.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  const int width = to_int(size.substr(0, x));
  const int height = to_int(size.substr(x + 1));
  if (width == 0 || height == 0) return std::nullopt;
  return std::make_pair(width, height);
}

AspectRatio aspect_ratio_of(std::string_view target_size) {
  const auto size = parse_image_size(target_size);
  if (!size) return AspectRatio::wide;
  const double ratio = static_cast<double>(size->first) / size->second;
  // Examples: 2560x1440 (1.778) is wide, 2304x1728 (1.333) is landscape and 1728x2304 (0.75) is
  // portrait. 1000x1000 matches none of them and, not being wider than tall, counts as portrait.
  if (std::abs(ratio - 16.0 / 9.0) <= 0.02) return AspectRatio::wide;
  if (std::abs(ratio - 4.0 / 3.0) <= 0.02) return AspectRatio::landscape;
  if (std::abs(ratio - 0.75) <= 0.02) return AspectRatio::portrait;
  return size->first > size->second ? AspectRatio::wide : AspectRatio::portrait;
}

std::string as_png(std::string_view encoded) {
  static constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";
  // Bytes that start with the eight-byte PNG signature are returned as they are, without being
  // decoded.
  if (encoded.substr(0, kPngSignature.size()) == kPngSignature) return std::string(encoded);
  ensure_vips();
  VipsImage* loaded = vips_image_new_from_buffer(encoded.data(), encoded.size(), "", nullptr);
  if (!loaded) fail("服务返回的图片无法解码");
  return png_of(VipsImagePtr(loaded));
}

std::string fit_onto_canvas(std::string_view encoded, int width, int height) {
  ensure_vips();
  VipsImage* loaded = vips_image_new_from_buffer(encoded.data(), encoded.size(), "", nullptr);
  if (!loaded) fail("服务返回的图片无法解码");
  VipsImagePtr image = as_rgb(VipsImagePtr(loaded));
  const int w = vips_image_get_width(image.get());
  const int h = vips_image_get_height(image.get());

  std::array<double, 3> background{0, 0, 0};
  std::array<int, 3> sums{0, 0, 0};
  // Samples the four corner pixels. For an image one pixel wide or one pixel high, some corners
  // coincide and are counted twice.
  for (const auto& [x, y] : {std::pair{0, 0}, {w - 1, 0}, {0, h - 1}, {w - 1, h - 1}}) {
    double* pixel = nullptr;
    int bands = 0;
    if (vips_getpoint(image.get(), &pixel, &bands, x, y, nullptr)) fail("图片无法处理");
    for (int b = 0; b < 3 && b < bands; ++b)
      sums[b] += static_cast<int>(pixel[b]);
    g_free(pixel);
  }
  // Integer division truncates: corner reds of 10, 11, 11 and 11 sum to 43 and give 10.
  for (int b = 0; b < 3; ++b)
    background[b] = sums[b] / 4;

  // The smaller of the two ratios keeps the whole picture inside the canvas. A 1024x1024 image on
  // 1536x864 gets scale min(1.5, 0.84375) and becomes 864x864. The max(1, …) keeps a side from
  // rounding to zero.
  const double scale = std::min(static_cast<double>(width) / w, static_cast<double>(height) / h);
  const int new_w = std::max(1, static_cast<int>(std::lround(w * scale)));
  const int new_h = std::max(1, static_cast<int>(std::lround(h * scale)));
  // Horizontal and vertical factors are passed separately so that the rounded size is hit exactly.
  // An image already at the fitted size is not resampled.
  if (new_w != w || new_h != h) {
    VipsImage* resized = nullptr;
    if (vips_resize(image.get(), &resized, static_cast<double>(new_w) / w, "vscale",
                    static_cast<double>(new_h) / h, "kernel", VIPS_KERNEL_LANCZOS3, nullptr))
      fail("图片缩放失败");
    image.reset(resized);
  }
  VipsArrayDouble* fill = vips_array_double_new(background.data(), 3);
  VipsImage* canvas = nullptr;
  // Centring offsets use integer halves, so the 864x864 example lands at (336, 0) on a 1536x864
  // canvas. The fill array is released right after embedding, whether or not embedding succeeded.
  const int failed =
      vips_embed(image.get(), &canvas, (width - new_w) / 2, (height - new_h) / 2, width, height,
                 "extend", VIPS_EXTEND_BACKGROUND, "background", fill, nullptr);
  vips_area_unref(VIPS_AREA(fill));
  if (failed) fail("图片排版失败");
  return png_of(VipsImagePtr(canvas));
}

} // namespace tellvane::visuals
