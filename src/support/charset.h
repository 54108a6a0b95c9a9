#pragma once

// The legacy Chinese encodings that many Chinese web sites still serve (GBK and its relatives,
// Big5), turned into UTF-8. The system's own converter does the work: iconv on POSIX systems,
// the code pages of Windows.

#include <optional>
#include <string>
#include <string_view>

namespace tellvane::charset {

enum class Legacy { gb18030, big5 };

// The encoding a charset label names, for the labels of GBK, GB2312, GB18030 and Big5 and their
// aliases (GB18030 reads GBK and GB2312 text alike); nothing for any other label, UTF-8 included.
std::optional<Legacy> legacy_named(std::string_view label);

// The bytes as UTF-8; a byte sequence that is not a character becomes U+FFFD. Nothing when the
// system has no converter for the encoding.
std::optional<std::string> to_utf8(std::string_view bytes, Legacy encoding);

} // namespace tellvane::charset
