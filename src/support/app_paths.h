#pragma once

// Where the program's own files are. The executable may sit in three kinds of places:
// - installed (`cmake --install`): <prefix>/bin/tellvane with its files in <prefix>/share/tellvane;
// - an unpacked copy that carries its files beside the executable (or in `_internal/` there);
// - a build of a source tree that is still on this machine, wherever the build folder lives:
//   its files come from that source tree, with `installer/` as the resource folder.
// Only the last is a development run; the first two are packaged.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tellvane::app_paths {

namespace fs = std::filesystem;

struct Layout {
  bool packaged = true;
  // The folder that holds the program's files (VERSION, static/, 模板文件/, ffmpeg/, …): the
  // share folder of an installed copy, the executable's folder of an unpacked one, the source
  // root of a development run.
  fs::path bundle_root;
  // A further folder that resources are looked for in, when there is one.
  std::optional<fs::path> resource_folder;
};

// The layout for an executable at `executable` built from `source_root`, judged from what is on
// disk: an installed share folder first, then files unpacked beside the executable, then the
// source tree when it still exists, else the executable's folder.
Layout layout_for(const fs::path& executable, const fs::path& source_root);

fs::path executable_path();
// The folder where programs keep their users' data, under which the default user home lives:
// $XDG_DATA_HOME or ~/.local/share on Linux, ~/Library/Application Support on macOS, the local
// application data folder on Windows (videos are too big to roam with a profile).
fs::path user_data_base();
fs::path source_root();
// The layout of this process, decided once.
const Layout& layout();
bool is_packaged();
fs::path bundle_root();
std::optional<fs::path> resource_folder();
// Places a resource is looked for, first hit wins: <bundle>, <bundle>/_internal, the resource
// folder.
std::vector<fs::path> resource_places();
std::optional<fs::path> find_resource(const std::string& name);

} // namespace tellvane::app_paths
