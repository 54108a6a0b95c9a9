#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tellvane::launcher {

namespace fs = std::filesystem;

// <platform data base> for this platform: XDG_DATA_HOME, else ~/.local/share on Linux.
fs::path platform_data_base();

// The user home: the --home value, else VIDEO_MAKER_HOME, else <data base>/Telva (where an
// older "Tellvane" folder beside it is moved or copied over first). Created with its parents.
fs::path resolve_user_home(const std::optional<std::string>& home_option);

// Moves (or, when renaming fails, copies) a legacy user home to the new place. Every problem
// is logged; none stops start-up.
void migrate_legacy_home(const fs::path& new_home, const fs::path& legacy_home);

} // namespace tellvane::launcher
