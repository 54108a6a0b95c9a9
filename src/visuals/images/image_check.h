#pragma once

// Whether an image file on disk can be used: it opens, passes the decoder's integrity checks
// and decodes to the last pixel. A truncated download or a half-written file is not usable.

#include <filesystem>
#include <optional>
#include <utility>

namespace tellvane::visuals {

bool is_readable_image(const std::filesystem::path& path);

// Width and height of a readable image.
std::optional<std::pair<int, int>> image_dimensions(const std::filesystem::path& path);

} // namespace tellvane::visuals
