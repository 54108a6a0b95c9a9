#pragma once

// The release folder "发布" of a topic: which covers the user uploaded (the user-asset marker
// ".user_assets.json"), the file names older versions used, and copying an image together with
// its prompt file.

#include <array>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tellvane::storage {

namespace fs = std::filesystem;

inline constexpr std::string_view USER_ASSETS_FILE_NAME = ".user_assets.json";
inline constexpr std::string_view COVER_LANDSCAPE_4X3 = "4比3横屏封面.png";
inline constexpr std::string_view COVER_PORTRAIT_3X4 = "3比4竖屏封面.png";
inline constexpr std::string_view COVER_LANDSCAPE_16X9 = "16比9横屏封面.png";
// The only names the marker ever holds.
inline constexpr std::array<std::string_view, 3> USER_ASSET_NAMES = {
    COVER_LANDSCAPE_4X3, COVER_PORTRAIT_3X4, COVER_LANDSCAPE_16X9};
// (old name, current name), in the order they are migrated.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 3> LEGACY_RELEASE_NAMES =
    {{
        {"横屏封面.png", COVER_LANDSCAPE_4X3},
        {"竖屏封面.png", COVER_PORTRAIT_3X4},
        {"s_00.png", COVER_LANDSCAPE_16X9},
    }};

// Names the user uploaded (a missing or damaged marker counts as empty).
std::set<std::string> read_user_assets(const fs::path& release_dir);
// Marks one of the three cover names as the user's; other names are ignored. Never throws.
void mark_user_asset(const fs::path& release_dir, std::string_view name);
// Unmarks a name; the marker file goes when its last entry does. Never throws.
void clear_user_asset(const fs::path& release_dir, std::string_view name);

// Moves covers saved under older names to the current names (a current file wins; the old one
// is deleted) and renames the marker's entries the same way. Returns the pairs actually moved.
std::vector<std::pair<std::string, std::string>>
migrate_legacy_release_filenames(const fs::path& release_dir);

// Copies an image and its prompt file "<stem>.md", whose first line "# {name} 生图提示词" is
// renamed after the destination. When the source has no prompt file, an old prompt file beside
// the destination is removed: it described a different picture. Throws tellvane::Error when the
// image cannot be read or written.
void mirror_png_with_prompt_sidecar(const fs::path& source, const fs::path& destination);

} // namespace tellvane::storage
