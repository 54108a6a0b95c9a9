#pragma once

// The channel's own voice settings for podcast synthesis; an absent field follows the global
// setting.

#include <optional>
#include <string>

namespace tellvane::speech {

struct PodcastOverrides {
  std::optional<std::string> voice_mode; // "single" or "dual"
  std::optional<std::string> speaker_1;
  std::optional<std::string> speaker_2;
  std::optional<bool> random_order;
  std::optional<int> action; // generation type 0, 3 or 4
  std::optional<double> speech_rate;

  bool any() const {
    return voice_mode || speaker_1 || speaker_2 || random_order || action || speech_rate;
  }
  bool operator==(const PodcastOverrides&) const = default;
};

} // namespace tellvane::speech
