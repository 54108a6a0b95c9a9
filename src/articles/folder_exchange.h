#pragma once

// Two folders trading places in one step, for replacing a published article without an instant
// in which its folder is missing.

#include <filesystem>

namespace tellvane::articles {

// Swaps the two existing paths atomically: afterwards `a` holds what `b` held and the other way
// round, and no observer, not even a process killed during the call, sees anything in between.
// False, with both paths unchanged, where the system or the filesystem cannot do that; the caller
// then falls back to renames.
bool exchange_folders(const std::filesystem::path& a, const std::filesystem::path& b) noexcept;

} // namespace tellvane::articles
