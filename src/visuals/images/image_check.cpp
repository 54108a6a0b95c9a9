/*
 * Decides whether an image file on disk fully decodes, and reads its size only after that check
 * passes. open_strict opens with warnings treated as failures and with sequential access; on
 * failure it clears the libvips error buffer so the stale message cannot surface in a later error.
 * is_readable_image then averages every pixel. image_dimensions runs that full check and then
 * reopens the file for the header size.
 */
#include "visuals/images/image_check.h"

#include "visuals/images/vips_image.h"

namespace tellvane::visuals {

namespace {

VipsImagePtr open_strict(const std::filesystem::path& path) {
  ensure_vips();
  VipsImage* image =
      vips_image_new_from_file(path.string().c_str(), "fail_on", VIPS_FAIL_ON_WARNING, "access",
                               VIPS_ACCESS_SEQUENTIAL, nullptr);
  if (!image) vips_error_clear();
  return VipsImagePtr(image);
}

} // namespace

bool is_readable_image(const std::filesystem::path& path) {
  std::error_code ec;
  // A missing path, a directory or a filesystem error all give false without throwing.
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  VipsImagePtr image = open_strict(path);
  if (!image) return false;
  // Opening reads only the header; averaging pulls every pixel through the decoder, which is
  // where a truncated file fails.
  double average = 0;
  if (vips_avg(image.get(), &average, nullptr) != 0) {
    vips_error_clear();
    return false;
  }
  return true;
}

std::optional<std::pair<int, int>> image_dimensions(const std::filesystem::path& path) {
  if (!is_readable_image(path)) return std::nullopt;
  VipsImagePtr image = open_strict(path);
  if (!image) return std::nullopt;
  return std::make_pair(vips_image_get_width(image.get()), vips_image_get_height(image.get()));
}

} // namespace tellvane::visuals
