#pragma once

// What a failed write tells the user. A full disk is theirs to fix, not a fault of the program,
// so it is reported as such and says what to do.

#include "support/error.h"

#include <filesystem>
#include <string_view>

namespace tellvane::files {

// Whether errno `err` says the disk (or the user's quota on it) is full.
bool is_disk_full(int err);

// The error for a write to `path` that failed with errno `err`, `what` naming the write (it is
// followed by the path). A full disk or an exceeded file size limit is ErrorKind::unavailable
// with a message that says to free disk space (which also ends a production run instead of
// paying for work that cannot be saved); any other failure is ErrorKind::internal.
Error write_error(std::string_view what, const std::filesystem::path& path, int err);

} // namespace tellvane::files
