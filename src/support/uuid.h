#pragma once

#include <string>

namespace tellvane::uuid {

// A version 4 UUID from the system's cryptographic random source, in its 36-character form.
std::string v4();

} // namespace tellvane::uuid
