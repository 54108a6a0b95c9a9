#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tellvane::launcher {

struct Bootstrapped {
  std::filesystem::path home;
  // The packaged ffmpeg folder now first on PATH; nothing when the system's ffmpeg is used.
  std::optional<std::filesystem::path> ffmpeg_bin;
};

// Resolves and exports the user home (VIDEO_MAKER_HOME) and puts a packaged ffmpeg first on
// PATH. Shared by the desktop mode and the pipeline child.
Bootstrapped bootstrap(const std::optional<std::string>& home_option);

// The first of <bundle>/ffmpeg/bin, <bundle>/_internal/ffmpeg/bin, <resource folder>/ffmpeg/bin
// holding an ffmpeg program, put at the front of PATH; that folder, or nothing.
std::optional<std::filesystem::path>
put_packaged_ffmpeg_on_path(const std::vector<std::filesystem::path>& places);

// Says which ffmpeg the program's children will run; once the log has somewhere to go.
void log_ffmpeg_choice(const std::optional<std::filesystem::path>& ffmpeg_bin);

} // namespace tellvane::launcher
