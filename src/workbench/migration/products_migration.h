#pragma once

// Moving the products folder to another disk: the copy with its progress, the check of the
// copy, the switch of the products-folder pointer and the removal of the old folder. The
// settings route checks the request and starts `move_products` on the move's own thread.

#include "workbench/migration/migration_state.h"

#include <atomic>
#include <cstdint>
#include <filesystem>

namespace tellvane::workbench {

struct FolderStats {
  std::uintmax_t files = 0;
  std::uintmax_t bytes = 0;
};

// The regular files below a folder, recursively; files whose size cannot be read are left out of
// both figures; a missing folder is (0, 0).
FolderStats folder_stats(const std::filesystem::path& folder);

// Free space of the disk holding the folder, or its parent while it does not exist yet; 0 when
// it cannot be read.
std::uintmax_t free_bytes(const std::filesystem::path& folder);

// Whether `inner` is `outer` or lies below it, comparing whole path components.
bool is_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

// Copies `source` into `destination`, checks the copy, points the configuration at the
// destination and deletes the source, reporting every phase and the copied bytes in `state` and
// ending it "done" or "error". A failed copy or check leaves the source and the pointer as they
// were. `stop` ends the copy early, as a failure.
void move_products(MigrationState& state, const std::filesystem::path& source,
                   const std::filesystem::path& destination, const std::atomic<bool>& stop);

} // namespace tellvane::workbench
