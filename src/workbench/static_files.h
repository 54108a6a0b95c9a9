#pragma once

// Serving the browser application's own files. Only files inside the static folder are ever
// answered: ".." steps, absolute paths and symlinks that lead outside are refused.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tellvane::workbench {

// The regular file that `relative` names under `root`, with symlinks resolved; nothing when it
// is missing, not a regular file, or resolves outside `root`.
std::optional<std::filesystem::path> confined_file(const std::filesystem::path& root,
                                                   std::string_view relative);

// The content type answered for a file, by extension. Scripts, modules, styles, source maps,
// SVG and WebAssembly are fixed here so the browser accepts them whatever the system's own
// table says.
std::string content_type_for(const std::filesystem::path& file);

} // namespace tellvane::workbench
