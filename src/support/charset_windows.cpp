#include "support/charset.h"
#include "support/utf16.h"

#include <windows.h>

namespace tellvane::charset {

std::optional<std::string> to_utf8(std::string_view bytes, Legacy encoding) {
  if (bytes.empty()) return std::string();
  // 54936 is GB18030 (a superset of GBK and GB2312), 950 is Big5. A system without GB18030
  // (Wine) still reads GBK and GB2312 through 936. Without MB_ERR_INVALID_CHARS a byte sequence
  // that is not a character becomes the code page's replacement.
  UINT code_page = 950;
  if (encoding == Legacy::gb18030) code_page = ::IsValidCodePage(54936) ? 54936 : 936;
  const int size = static_cast<int>(bytes.size());
  const int units = ::MultiByteToWideChar(code_page, 0, bytes.data(), size, nullptr, 0);
  if (units <= 0) return std::nullopt;
  std::u16string wide(static_cast<std::size_t>(units), u'\0');
  if (::MultiByteToWideChar(code_page, 0, bytes.data(), size,
                            reinterpret_cast<wchar_t*>(wide.data()), units) != units)
    return std::nullopt;
  return utf16::to_utf8(wide);
}

} // namespace tellvane::charset
