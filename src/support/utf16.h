#pragma once

// UTF-8 ⇄ UTF-16, the two encodings that meet at the Windows API: every text of ours is UTF-8,
// every wide Windows call takes and gives UTF-16. Kept free of the platform so that the
// conversions are tested on every build.

#include <string>
#include <string_view>

namespace tellvane::utf16 {

// Bytes that are not UTF-8 become U+FFFD, so a damaged name still reaches the call it was for.
std::u16string from_utf8(std::string_view text);

// Unpaired surrogates (Windows file names may hold them) become U+FFFD.
std::string to_utf8(std::u16string_view text);

} // namespace tellvane::utf16
