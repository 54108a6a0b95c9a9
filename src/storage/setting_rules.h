#pragma once

// The lenient parsing rules of settings: surrounding blanks are stripped first, and a value
// that does not fit gives nothing, so the caller's default applies.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace tellvane::setting_rules {

// "是", "1", "y", "on", "yes", "true" / "否", "0", "n", "no", "off", "false", any letter case.
std::optional<bool> parse_yes_no(std::string_view raw);
// A whole number (surrounding blanks allowed).
std::optional<long long> parse_integer(std::string_view raw);
// A finite floating-point number written in full (no "nan", "inf" or overflow).
std::optional<double> parse_number(std::string_view raw);
// The stripped value (lower-cased when asked) if it is one of `allowed`.
std::optional<std::string> parse_one_of(std::string_view raw,
                                        std::initializer_list<std::string_view> allowed,
                                        bool lower_case);

} // namespace tellvane::setting_rules
