#pragma once

// Byte encodings and digests the program and its simulator exchange: Base64 for audio and image
// payloads, hexadecimal SHA-1/SHA-256 for content fingerprints; and random bytes for identifiers
// nobody may guess. The digests and the random source are the system's own cryptography.

#include <optional>
#include <string>
#include <string_view>

namespace tellvane::codec {

std::string base64_encode(std::string_view bytes);
// White space (line breaks of wrapped payloads) is ignored; nothing when the rest is not Base64.
std::optional<std::string> base64_decode(std::string_view text);

// Lower-case hexadecimal of the bytes.
std::string hex(std::string_view bytes);

enum class Digest { sha1, sha256 };
// The raw digest of the bytes.
std::string digest(Digest algorithm, std::string_view bytes);

// Lower-case hexadecimal digests of the bytes.
std::string sha1_hex(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);

// `count` bytes from the system's cryptographically secure source. Throws tellvane::Error when
// the source is unavailable.
std::string random_bytes(std::size_t count);

} // namespace tellvane::codec
