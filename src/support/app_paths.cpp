#include "support/app_paths.h"

#ifndef TELLVANE_SOURCE_ROOT
#define TELLVANE_SOURCE_ROOT ""
#endif

namespace tellvane::app_paths {

namespace {

// What marks a folder as holding the program's files: the built-in channels every run needs.
bool holds_program_files(const fs::path& folder) {
  std::error_code ec;
  return fs::is_directory(folder / "模板文件", ec) ||
         fs::is_directory(folder / "_internal" / "模板文件", ec);
}

} // namespace

Layout layout_for(const fs::path& executable, const fs::path& source_root) {
  const fs::path exe_dir = executable.parent_path();
  std::error_code ec;
  const fs::path share = exe_dir.parent_path() / "share" / "tellvane";
  if (!exe_dir.empty() && fs::is_directory(share, ec)) return {true, share, std::nullopt};
  // A copy with its files beside it is packaged even on the machine it was built on.
  if (!exe_dir.empty() && holds_program_files(exe_dir)) return {true, exe_dir, std::nullopt};
  // Where the build folder lives says nothing: `cmake -B ../build` is as much a development
  // build as `cmake -B build`.
  if (!source_root.empty() && fs::is_directory(source_root / "installer", ec))
    return {false, source_root, source_root / "installer"};
  return {true, exe_dir, std::nullopt};
}

fs::path source_root() {
  return fs::path(TELLVANE_SOURCE_ROOT);
}

const Layout& layout() {
  static const Layout decided = layout_for(executable_path(), source_root());
  return decided;
}

bool is_packaged() {
  return layout().packaged;
}

fs::path bundle_root() {
  return layout().bundle_root;
}

std::optional<fs::path> resource_folder() {
  return layout().resource_folder;
}

std::vector<fs::path> resource_places() {
  std::vector<fs::path> places{bundle_root(), bundle_root() / "_internal"};
  if (auto res = resource_folder()) places.push_back(*res);
  return places;
}

std::optional<fs::path> find_resource(const std::string& name) {
  std::error_code ec;
  for (const auto& place : resource_places())
    if (fs::exists(place / name, ec)) return place / name;
  return std::nullopt;
}

} // namespace tellvane::app_paths
