#pragma once

// Where the program's own files are. A packaged run keeps its resources beside the executable;
// a development run (the executable inside a build folder of the source tree) takes them from
// the source tree, with `installer/` as its resource folder.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tellvane::app_paths {

namespace fs = std::filesystem;

fs::path executable_path();
fs::path source_root();
bool is_packaged();
// The folder that holds the executable (packaged) or the source tree (development).
fs::path bundle_root();
// The folder a packager unpacks data into, when there is one.
std::optional<fs::path> resource_folder();
// Places a resource is looked for, first hit wins: <bundle>, <bundle>/_internal, the resource folder.
std::vector<fs::path> resource_places();
std::optional<fs::path> find_resource(const std::string& name);

} // namespace tellvane::app_paths
