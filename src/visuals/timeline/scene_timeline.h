#pragma once

// Planning "audio/scene_timeline.json": which scene image is on screen during which stretch of
// speech, aligned to the subtitle utterances after the cover's opening reservation. The chat
// model only picks candidates and start utterances — prompt texts are always copied from the
// candidates — and the rule-based plan takes over whenever the model is missing or breaks a rule,
// so a file is written whenever the audio and subtitles can be read.

#include "visuals/timeline/timeline_mode.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tellvane::visuals {

namespace fs = std::filesystem;

// Writes the timeline and returns `output_path`. A file at least as new as the subtitles, made
// with the same reservation and the same candidates, is reused unless `force` is set.
// `cover_duration` is in seconds (the configured COVER_DURATION when absent); `dialogue_lines`
// only help the model follow the narrative. Throws tellvane::Error when there is nothing to plan
// with: no candidates, no subtitle file or no readable cue in it, or audio whose length cannot
// be measured.
fs::path build_scene_timeline(const fs::path& audio_path, const fs::path& srt_path,
                              const std::vector<std::string>& scene_prompts,
                              const fs::path& output_path,
                              std::optional<double> cover_duration = std::nullopt,
                              const std::vector<std::string>& dialogue_lines = {},
                              TimelineMode align_mode = TimelineMode::full, bool force = false);

} // namespace tellvane::visuals
