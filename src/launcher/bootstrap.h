#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tellvane::launcher {

// Resolves and exports the user home (VIDEO_MAKER_HOME) and puts a packaged ffmpeg first on
// PATH. Shared by the desktop mode and the pipeline child.
std::filesystem::path bootstrap(const std::optional<std::string>& home_option);

// The first of <bundle>/ffmpeg/bin, <bundle>/_internal/ffmpeg/bin, <resource folder>/ffmpeg/bin
// holding an ffmpeg program, put at the front of PATH; logs which.
void put_packaged_ffmpeg_on_path(const std::vector<std::filesystem::path>& places);

} // namespace tellvane::launcher
