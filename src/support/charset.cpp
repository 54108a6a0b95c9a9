#include "support/charset.h"

#include "support/text.h"

#include <array>

namespace tellvane::charset {

std::optional<Legacy> legacy_named(std::string_view label) {
  const std::string name = text::ascii_lower(text::strip(label));
  static constexpr std::array<std::string_view, 8> gb = {
      "gbk", "gb2312", "gb18030", "x-gbk", "cp936", "windows-936", "csgb2312", "euc-cn"};
  static constexpr std::array<std::string_view, 4> big5 = {"big5", "big5-hkscs", "x-x-big5",
                                                           "cp950"};
  for (auto known : gb)
    if (name == known) return Legacy::gb18030;
  for (auto known : big5)
    if (name == known) return Legacy::big5;
  return std::nullopt;
}

} // namespace tellvane::charset
