#pragma once

// First-run seeding of the user home from the program's resources. Never overwrites anything
// the user has; every problem is logged and start-up goes on.

#include <filesystem>
#include <vector>

namespace tellvane::launcher {

// Writes <home>/.env from the first ".env.example" among `places`, unless .env exists.
// `drop_font_lines` leaves out the FONT_PATH= and FONT_BOLD_PATH= lines (Windows).
void seed_env_file(const std::filesystem::path& home,
                   const std::vector<std::filesystem::path>& places, bool drop_font_lines);

// Copies the first "模板文件" folder among `places` into <home>/模板文件 when that is missing or
// empty.
void seed_templates(const std::filesystem::path& home,
                    const std::vector<std::filesystem::path>& places);

} // namespace tellvane::launcher
