#include "support/app_paths.h"

#include <unistd.h>

#ifndef TELLVANE_SOURCE_ROOT
#define TELLVANE_SOURCE_ROOT ""
#endif

namespace tellvane::app_paths {

fs::path executable_path() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : self;
}

fs::path source_root() { return fs::path(TELLVANE_SOURCE_ROOT); }

bool is_packaged() {
  // A development build lives somewhere inside the source tree it was built from.
  const fs::path exe = executable_path();
  const fs::path src = source_root();
  if (src.empty() || exe.empty())
    return true;
  auto rel = exe.lexically_relative(src);
  return rel.empty() || *rel.begin() == "..";
}

fs::path bundle_root() { return is_packaged() ? executable_path().parent_path() : source_root(); }

std::optional<fs::path> resource_folder() {
  if (!is_packaged())
    return source_root() / "installer";
  const fs::path exe_dir = executable_path().parent_path();
  std::error_code ec;
  // Installed on Linux as <prefix>/bin/tellvane with data in <prefix>/share/tellvane.
  const fs::path share = exe_dir.parent_path() / "share" / "tellvane";
  if (fs::is_directory(share, ec))
    return share;
  return std::nullopt;
}

std::vector<fs::path> resource_places() {
  std::vector<fs::path> places{bundle_root(), bundle_root() / "_internal"};
  if (auto res = resource_folder())
    places.push_back(*res);
  return places;
}

std::optional<fs::path> find_resource(const std::string& name) {
  std::error_code ec;
  for (const auto& place : resource_places())
    if (fs::exists(place / name, ec))
      return place / name;
  return std::nullopt;
}

} // namespace tellvane::app_paths
