#pragma once

#include "support/codec.h"

#include <string>
#include <string_view>

namespace cloudsim {

using tellvane::codec::sha256_hex;

// What the recordings keep of a secret instead of the secret itself: enough to tell which
// key was sent, never the key.
std::string secret_fingerprint(std::string_view secret);

} // namespace cloudsim
