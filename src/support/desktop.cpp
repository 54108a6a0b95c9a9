#include "support/desktop.h"

namespace tellvane::desktop {

namespace fs = std::filesystem;

std::optional<fs::path> nearest_existing(const fs::path& path) {
  std::error_code ec;
  fs::path current = fs::absolute(path, ec);
  if (ec) return std::nullopt;
  while (!fs::exists(current, ec)) {
    if (current == current.root_path() || !current.has_parent_path()) return std::nullopt;
    current = current.parent_path();
  }
  return current;
}

} // namespace tellvane::desktop
