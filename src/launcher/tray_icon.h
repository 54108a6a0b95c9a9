#pragma once

#include "support/desktop.h"

#include <filesystem>
#include <vector>

namespace tellvane::launcher {

// The tray's picture: every "icon.ico" among the resource places, in their order, and the play
// sign drawn for when none of them can be read.
desktop::TrayIcon tray_icon(const std::vector<std::filesystem::path>& resource_places);

// 64 × 64 pixels: the brand's blue with a white "play" triangle.
desktop::RgbaImage play_sign();

} // namespace tellvane::launcher
