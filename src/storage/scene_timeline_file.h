#pragma once

// Reading the scene timeline "audio/scene_timeline.json" of a topic. Planning and writing it is
// the visuals subsystem's work; counting the scene images a video needs (and anything else that
// only reads the file) goes through here.

#include "support/json.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tellvane::storage {

// The file's object, or nothing when it is missing, unreadable, not an object or has no
// "scenes" array.
std::optional<Json> load_scene_timeline(const std::filesystem::path& path);

// The scene prompts in ascending "index" order, each stripped. Nothing when the file does not
// load, "scenes" is empty, a scene lacks a non-empty text prompt, or — with candidates — the
// scenes are not an ordered subset of the candidates (the script changed since the timeline was
// planned). A candidate repeated by consecutive scenes passes: that is how a long scene split
// into pieces is written.
std::optional<std::vector<std::string>> scene_prompts_from_timeline(
    const std::filesystem::path& path,
    const std::optional<std::vector<std::string>>& candidate_prompts = std::nullopt);

// The object entries of a "scenes" array sorted by "index" (stable; a missing or unreadable
// index counts as 0). Entries that are not objects are left out.
std::vector<const Json*> objects_by_index(const Json& scenes);

// The ordered-subset test on the object entries of a "scenes" array, sorted by "index".
bool scenes_follow_candidates(const Json& scenes,
                              const std::vector<std::string>& candidate_prompts);

} // namespace tellvane::storage
