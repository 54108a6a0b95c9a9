#pragma once

// How much of the scene timeline is planned from the speech.

namespace tellvane::visuals {

enum class TimelineMode {
  full,        // the speech was written by the service: the timeline also picks the scenes
  timing_only, // the speech reads the script: only the scene times are planned
};

} // namespace tellvane::visuals
