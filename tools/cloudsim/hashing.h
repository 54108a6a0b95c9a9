#pragma once

#include <string>
#include <string_view>

namespace cloudsim {

// Lower-case hexadecimal SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);

// What the recordings keep of a secret instead of the secret itself: enough to tell which
// key was sent, never the key.
std::string secret_fingerprint(std::string_view secret);

} // namespace cloudsim
