#include "storage/setting_rules.h"

#include "support/text.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace tellvane::setting_rules {

std::optional<bool> parse_yes_no(std::string_view raw) {
  const std::string value = text::ascii_lower(text::strip(raw));
  for (std::string_view yes : {"是", "1", "y", "on", "yes", "true"})
    if (value == yes) return true;
  for (std::string_view no : {"否", "0", "n", "no", "off", "false"})
    if (value == no) return false;
  return std::nullopt;
}

std::optional<long long> parse_integer(std::string_view raw) {
  std::string value = text::strip(raw);
  if (value.empty()) return std::nullopt;
  std::size_t i = (value[0] == '+' || value[0] == '-') ? 1 : 0;
  if (i == value.size() || !std::all_of(value.begin() + static_cast<long>(i), value.end(),
                                        [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  errno = 0;
  long long parsed = std::strtoll(value.c_str(), nullptr, 10);
  if (errno == ERANGE) return std::nullopt;
  return parsed;
}

std::optional<double> parse_number(std::string_view raw) {
  std::string value = text::strip(raw);
  if (value.empty()) return std::nullopt;
  // strtod also reads hexadecimal floats, which a settings file never means.
  if (value.find_first_of("xX") != std::string::npos) return std::nullopt;
  char* end = nullptr;
  double parsed = std::strtod(value.c_str(), &end);
  // "nan", "inf" and overflowing exponents read as numbers, but no setting means them: a
  // volume or a duration of infinity is as invalid as any other word.
  if (end != value.c_str() + value.size() || !std::isfinite(parsed)) return std::nullopt;
  return parsed;
}

std::optional<std::string> parse_one_of(std::string_view raw,
                                        std::initializer_list<std::string_view> allowed,
                                        bool lower_case) {
  std::string value = text::strip(raw);
  if (lower_case) value = text::ascii_lower(value);
  for (auto candidate : allowed)
    if (value == candidate) return value;
  return std::nullopt;
}

} // namespace tellvane::setting_rules
