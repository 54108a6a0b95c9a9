#pragma once

// The voice samples the browser plays when a voice is chosen: one MP3 per voice, made ahead of
// time into the static folder's "tts-previews" and served as a plain static file, so choosing a
// voice never calls the speech service. This file holds what the maker and the workbench must
// agree on: the folder, which voice ids may name a file, and which voices get a sample.

#include "storage/templates.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tellvane::voice_samples {

namespace fs = std::filesystem;

inline constexpr std::string_view SAMPLE_FOLDER = "tts-previews";
inline constexpr std::string_view SAMPLE_EXTENSION = ".mp3";

// Whether a voice id may become a file name and a URL segment as it is: ASCII letters, digits,
// "_" and "-", at most 128 characters. The service's ids all look like that; anything else (a
// "/" or ".." from a hand-edited manifest) is never turned into a path.
bool is_sample_voice_id(std::string_view voice);

// <folder>/<voice>.mp3, or nothing for an id that is not a safe file name.
std::optional<fs::path> sample_path(const fs::path& folder, std::string_view voice);

// The voices that get a sample, each once in order of first mention: the defaults of the voice
// settings (the settings page's voice rows), then the voices that the shipped channels name.
// Ids that cannot be file names are left out.
std::vector<std::string> catalogue_voices(const templates::TemplateTable& shipped_channels);

} // namespace tellvane::voice_samples
