#pragma once

// Where a topic was published: the addresses in a pasted share text and the platform an address
// belongs to.

#include <string>
#include <string_view>
#include <vector>

namespace tellvane::workbench {

// The http(s) addresses in a share text, in order and each once. A Douyin or Kuaishou share
// message wraps its address in Chinese words and punctuation, so an address ends at any blank or
// Chinese punctuation mark, and closing punctuation glued to its end is left off.
std::vector<std::string> extract_addresses(std::string_view text);

// The platform key of an address ("douyin", "kuaishou", "video_account", …), decided by its host
// with one leading "www." removed; "other" for hosts of no known platform and for text that is
// not an address.
std::string detect_platform(std::string_view url);

} // namespace tellvane::workbench
