/*
 * Records a secret as "sha256:" plus 16 hex digits of its hash.
 */
#include "cloudsim/hashing.h"

#include "support/codec.h"

namespace cloudsim {

std::string secret_fingerprint(std::string_view secret) {
  if (secret.empty()) return "";
  return "sha256:" + tellvane::codec::sha256_hex(secret).substr(0, 16);
}

} // namespace cloudsim
