/*
 * Holds the platform-independent parts of FileLock: locks are reported as supported, and a lock
 * file's content is parsed into a holder id.
 */
#include "support/file_lock.h"

#include "support/text.h"

#include <charconv>

namespace tellvane {

bool FileLock::supported() noexcept {
  return true;
}

std::optional<long> parse_lock_holder(std::string_view content) {
  const std::string s = text::strip(content);
  long value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // Whitespace is stripped first, so "1234\n" gives 1234, while "12ab" or an empty file give
  // nothing.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

} // namespace tellvane
