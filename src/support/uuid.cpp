/*
 * Fills sixteen random bytes, sets the version and variant bits, and prints them as lowercase hex
 * in groups of 8-4-4-4-12.
 */
#include "support/uuid.h"

#include "support/codec.h"

#include <algorithm>
#include <array>
#include <fmt/format.h>

namespace tellvane::uuid {

std::string v4() {
  std::array<unsigned char, 16> b{};
  const std::string random = codec::random_bytes(b.size());
  std::copy(random.begin(), random.end(), b.begin());
  // Version nibble: 0xAB becomes 0x4B, so the third group starts with 4.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  // Variant bits 10: 0xFF becomes 0xBF, so the fourth group starts with 8, 9, a or b.
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{"
                     ":02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11],
                     b[12], b[13], b[14], b[15]);
}

} // namespace tellvane::uuid
