#pragma once

// Voice samples: one short greeting per voice, spoken once and kept as an MP3 that the browser
// plays when the user chooses a voice. They are made ahead of time by a command of their own
// (`tellvane --make-voice-samples <folder>`), never by the running workbench or a pipeline, so
// listening to a voice costs nothing.
//
// Most voices are spoken through the unidirectional streaming endpoint; the podcast-only voices
// (ids ending in "_v2_saturn_bigtts") are refused there and go through the podcast service with
// the same voice in both speaker slots and one scripted line.
//
// Log lines go to the logger "TTSPreview".

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tellvane::speech {

namespace fs = std::filesystem;

inline constexpr std::string_view DEFAULT_PREVIEW_TEXT = "岚舟说说，祝您身体健康！";
inline constexpr std::string_view ENGLISH_PREVIEW_TEXT =
    "Hello! Hope this voice makes your day brighter.";

// The words a sample speaks: a caller's own text as it is; otherwise the English sentence for
// English voices (ids beginning with "en_"), else the Chinese greeting.
std::string resolve_preview_text(std::string_view voice_type,
                                 std::string_view fallback = DEFAULT_PREVIEW_TEXT);

struct PreviewOptions {
  std::string text = std::string(DEFAULT_PREVIEW_TEXT);
  // Without it an existing non-empty file is kept and the service is not called.
  bool overwrite = false;
};

// Speaks the sample of one voice into `dest_path` and returns the path. One attempt, no
// retries. Throws PodcastBusinessError for what the service refuses for good (moderation,
// limits, parameters) and tellvane::Error for everything else: a blank voice, missing keys,
// a failed or silent conversation.
fs::path synthesize_to_file(std::string_view voice_type, const fs::path& dest_path,
                            const PreviewOptions& options = {});

// The command line `--make-voice-samples <folder> [voice …]`: makes <folder>/<voice>.mp3 for the
// given voices, or for every voice of the settings' voice rows and the shipped channels, keeping
// the samples that exist. Without the speech keys it says so and makes nothing (exit 0, so a
// build without keys goes on without samples); a voice that failed gives exit 1.
int voice_samples_main(const std::vector<std::string>& args);

} // namespace tellvane::speech
