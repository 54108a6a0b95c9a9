#include "visuals/images/vips_image.h"

#include "support/text.h"

#include <mutex>

namespace tellvane::visuals {

void ensure_vips() {
  static std::once_flag once;
  std::call_once(once, [] {
    vips_init("tellvane");
    // Files are read again after they were rewritten under the same name; a cached decode of
    // the old file would answer for the new one.
    vips_cache_set_max(0);
  });
}

std::string take_vips_error() {
  std::string message = text::strip(vips_error_buffer());
  vips_error_clear();
  return message.empty() ? "未知错误" : message;
}

} // namespace tellvane::visuals
