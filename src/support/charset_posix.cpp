#include "support/charset.h"

#include <cerrno>
#include <iconv.h>

namespace tellvane::charset {

std::optional<std::string> to_utf8(std::string_view bytes, Legacy encoding) {
  // Big5-HKSCS is a superset of Big5, as GB18030 is of GBK and GB2312.
  const char* from = encoding == Legacy::gb18030 ? "GB18030" : "BIG5-HKSCS";
  iconv_t converter = ::iconv_open("UTF-8", from);
  if (converter == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  out.reserve(bytes.size() * 3 / 2 + 16);
  char buffer[4096];
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  while (in_left > 0) {
    char* to = buffer;
    std::size_t to_left = sizeof buffer;
    const std::size_t done = ::iconv(converter, &in, &in_left, &to, &to_left);
    out.append(buffer, static_cast<std::size_t>(to - buffer));
    if (done != static_cast<std::size_t>(-1)) continue;
    if (errno == E2BIG) continue;
    // Not a character (or cut off at the end): one replacement, then the next byte.
    out += "\xEF\xBF\xBD";
    ++in;
    --in_left;
  }
  ::iconv_close(converter);
  return out;
}

} // namespace tellvane::charset
