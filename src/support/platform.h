#pragma once

// Which desktop system this build is for, for the few rules that differ by system in their data
// (font locations, the update channel) rather than in their calls.

namespace tellvane::platform {

enum class System { windows, macos, other };

System current_system();

} // namespace tellvane::platform
