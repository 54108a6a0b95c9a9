#pragma once

// Text placed inside HTML pages and Pango markup: the characters both read as syntax, escaped.

#include <string>
#include <string_view>

namespace cloudsim {

std::string escape_markup(std::string_view text);

} // namespace cloudsim
