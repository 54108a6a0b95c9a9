#pragma once

#include <string>

namespace tellvane::speech {

// A version 4 UUID from the system's cryptographic random source, in its 36-character form.
std::string uuid_v4();

} // namespace tellvane::speech
