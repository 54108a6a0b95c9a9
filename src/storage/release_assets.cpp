#include "storage/release_assets.h"

#include "support/error.h"
#include "support/files.h"
#include "support/json_file.h"

#include <algorithm>
#include <mutex>

namespace tellvane::storage {

namespace {

// The covers step marks and clears names from several image tasks at once; one lock per
// process keeps their read-modify-write cycles from dropping each other's entries.
std::mutex& marker_mutex() {
  static std::mutex m;
  return m;
}

fs::path marker_path(const fs::path& release_dir) {
  return release_dir / USER_ASSETS_FILE_NAME;
}

bool is_user_asset_name(std::string_view name) {
  return std::find(USER_ASSET_NAMES.begin(), USER_ASSET_NAMES.end(), name) !=
         USER_ASSET_NAMES.end();
}

// The marker as name → value text. Values that are not text, number or boolean are not taken.
Json load_marker(const fs::path& release_dir) {
  Json out = Json::object();
  const Json raw = json_file::read_object(marker_path(release_dir));
  for (const auto& [name, value] : raw.items()) {
    if (value.is_string())
      out[name] = value;
    else if (value.is_boolean())
      out[name] = value.get<bool>() ? "True" : "False";
    else if (value.is_number())
      out[name] = value.dump();
  }
  return out;
}

void store_marker(const fs::path& release_dir, const Json& marker) {
  std::error_code ec;
  try {
    if (marker.empty()) {
      fs::remove(marker_path(release_dir), ec);
      return;
    }
    fs::create_directories(release_dir, ec);
    json_file::write(marker_path(release_dir), marker);
  } catch (const std::exception&) {
    // The marker only saves regenerating a cover; failing to record it must not fail the upload.
  }
}

std::string read_or_throw(const fs::path& path) {
  auto bytes = files::read_text(path);
  if (!bytes) throw Error(ErrorKind::not_found, "找不到 " + path.string());
  return *bytes;
}

fs::path sidecar_of(const fs::path& image) {
  fs::path md = image;
  md.replace_extension(".md");
  return md;
}

std::string prompt_header(const fs::path& image) {
  return "# " + image.filename().string() + " 生图提示词";
}

} // namespace

std::set<std::string> read_user_assets(const fs::path& release_dir) {
  std::set<std::string> names;
  std::lock_guard lock(marker_mutex());
  const Json marker = load_marker(release_dir);
  for (const auto& [name, value] : marker.items())
    if (!value.get<std::string>().empty()) names.insert(name);
  return names;
}

void mark_user_asset(const fs::path& release_dir, std::string_view name) {
  if (!is_user_asset_name(name)) return;
  std::lock_guard lock(marker_mutex());
  Json marker = load_marker(release_dir);
  marker[std::string(name)] = "user";
  store_marker(release_dir, marker);
}

void clear_user_asset(const fs::path& release_dir, std::string_view name) {
  std::lock_guard lock(marker_mutex());
  Json marker = load_marker(release_dir);
  if (!marker.contains(std::string(name))) return;
  marker.erase(std::string(name));
  store_marker(release_dir, marker);
}

std::vector<std::pair<std::string, std::string>>
migrate_legacy_release_filenames(const fs::path& release_dir) {
  std::vector<std::pair<std::string, std::string>> moved;
  std::error_code ec;
  if (!fs::is_directory(release_dir, ec)) return moved;

  for (const auto& [old_name, new_name] : LEGACY_RELEASE_NAMES) {
    const fs::path old_path = release_dir / fs::path(std::string(old_name));
    const fs::path new_path = release_dir / fs::path(std::string(new_name));
    std::error_code step_ec;
    if (!fs::exists(old_path, step_ec)) continue;
    if (fs::exists(new_path, step_ec)) {
      fs::remove(old_path, step_ec);
      continue;
    }
    fs::rename(old_path, new_path, step_ec);
    if (!step_ec) moved.emplace_back(old_name, new_name);
  }

  std::lock_guard lock(marker_mutex());
  Json marker = load_marker(release_dir);
  bool found_legacy = false;
  for (const auto& [old_name, new_name] : LEGACY_RELEASE_NAMES) {
    if (!marker.contains(std::string(old_name))) continue;
    found_legacy = true;
    Json value = marker[std::string(old_name)];
    marker.erase(std::string(old_name));
    if (!marker.contains(std::string(new_name))) marker[std::string(new_name)] = std::move(value);
  }
  if (!found_legacy) return moved;
  Json kept = Json::object();
  for (const auto& [name, value] : marker.items())
    if (is_user_asset_name(name)) kept[name] = value;
  store_marker(release_dir, kept);
  return moved;
}

void mirror_png_with_prompt_sidecar(const fs::path& source, const fs::path& destination) {
  files::write_atomic(destination, read_or_throw(source));

  const fs::path source_md = sidecar_of(source);
  const fs::path destination_md = sidecar_of(destination);
  auto prompt = files::read_text(source_md);
  std::error_code ec;
  if (!prompt || !fs::is_regular_file(source_md, ec)) {
    fs::remove(destination_md, ec);
    return;
  }
  const std::string old_header = prompt_header(source);
  if (prompt->compare(0, old_header.size(), old_header) == 0)
    prompt->replace(0, old_header.size(), prompt_header(destination));
  files::write_atomic(destination_md, *prompt);
}

} // namespace tellvane::storage
