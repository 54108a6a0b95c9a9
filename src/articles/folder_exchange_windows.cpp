#include "articles/folder_exchange.h"

namespace tellvane::articles {

// Windows moves a folder only onto a free name, so the caller's renames are all there is.
bool exchange_folders(const std::filesystem::path&, const std::filesystem::path&) noexcept {
  return false;
}

} // namespace tellvane::articles
