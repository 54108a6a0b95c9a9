#pragma once

// Which voices the page can play a sample of: the MP3 files that the sample maker left in the
// static folder's "tts-previews", each answered by the static file route.

#include "support/json.h"

#include <filesystem>

namespace tellvane::workbench {

// Voice id → "/static/tts-previews/<voice>.mp3" for every non-empty sample whose name is a
// safe voice id; an object, empty when there is no folder.
Json voice_preview_urls(const std::filesystem::path& static_dir);

} // namespace tellvane::workbench
