/*
 * Maps topics to folders on disk as <products>/<channel key>/<topic name> and answers questions
 * about them: where a topic lives, which channel holds it, and which scene images it still lacks.
 * iter_topic_projects lists topics holding raw material and can fill a FolderStamp with the
 * folders it read, so a caller can tell whether a new scan would give the same answer.
 * infer_template_key builds on that listing, and the scene image helpers combine the timeline's
 * prompt count with a check of the images folder.
 */
#include "storage/topic_folders.h"

#include "storage/config.h"
#include "storage/project_file.h"
#include "storage/scene_timeline_file.h"
#include "storage/templates.h"
#include "storage/topic_material.h"
#include "support/console.h"
#include "support/error.h"
#include "support/json_file.h"
#include "support/text.h"

#include <algorithm>
#include <chrono>
#include <fmt/format.h>

namespace tellvane::storage {

namespace {

fs::path path_of(std::string_view name) {
  return fs::path(std::string(name));
}

// Visible sub-folders in code-point order (byte order of their UTF-8 names). Unreadable folders
// give nothing rather than an error: a listing must survive one bad folder.
std::vector<std::pair<std::string, fs::path>> visible_subfolders(const fs::path& dir) {
  std::vector<std::pair<std::string, fs::path>> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    // An error while advancing ends the listing but keeps the folders already found.
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    std::error_code type_ec;
    // Entries whose type cannot be read are treated as non-folders and skipped.
    if (!it->is_directory(type_ec)) continue;
    out.emplace_back(name, it->path());
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

bool has_raw_material(const fs::path& folder) {
  std::error_code ec;
  return fs::is_regular_file(folder / "content.md", ec) || material_file(folder);
}

void create_folder(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  // Checking for a directory afterwards also catches a name that exists but is not a folder.
  if (ec || !fs::is_directory(dir, ec))
    throw Error(ErrorKind::internal, "创建目录失败：" + dir.string() + "（" + ec.message() + "）");
}

} // namespace

fs::path topic_dir(const fs::path& products_dir, std::string_view topic_name,
                   std::string_view channel_key) {
  // The channel key is the outer folder and the topic name the inner one.
  return products_dir / path_of(channel_key) / path_of(topic_name);
}

fs::path topic_dir(std::string_view topic_name, std::string_view channel_key) {
  return topic_dir(config::locations().PRODUCTS_DIR, topic_name, channel_key);
}

TopicDirs topic_dirs_in(const fs::path& root) {
  return {root, root / "images", root / "audio", root / path_of(RELEASE_DIR_NAME)};
}

TopicDirs ensure_topic_dirs(const fs::path& products_dir, std::string_view topic_name,
                            std::string_view channel_key) {
  TopicDirs dirs = topic_dirs_in(topic_dir(products_dir, topic_name, channel_key));
  // Creation is in this order, root first; an existing folder is accepted, anything else throws
  // and leaves the earlier folders in place.
  for (const auto* dir : {&dirs.root, &dirs.images, &dirs.audio, &dirs.release})
    create_folder(*dir);
  return dirs;
}

TopicDirs ensure_topic_dirs(std::string_view topic_name, std::string_view channel_key) {
  return ensure_topic_dirs(config::locations().PRODUCTS_DIR, topic_name, channel_key);
}

fs::file_time_type FolderStamp::modified(const fs::path& folder) {
  std::error_code ec;
  // With an error code, an unreadable or missing folder gives the minimum time, so one that
  // appears later reads as changed.
  return fs::last_write_time(folder, ec);
}

void FolderStamp::add(const fs::path& folder, fs::file_time_type modified) {
  // File systems keep times coarsely (a few milliseconds here, two seconds on FAT): a folder
  // changed just now may change again without its time moving, so such a stamp is not trusted.
  if (fs::file_time_type::clock::now() - modified < std::chrono::seconds(3)) recent_ = true;
  folders_.emplace_back(folder, modified);
}

bool FolderStamp::unchanged() const {
  // An empty stamp is never trusted, nor is one holding a time newer than three seconds when it
  // was added. Times must match exactly; a folder that later cannot be read gives the minimum and
  // counts as changed.
  if (folders_.empty() || recent_) return false;
  return std::all_of(folders_.begin(), folders_.end(),
                     [](const auto& entry) { return modified(entry.first) == entry.second; });
}

std::vector<TopicProject> iter_topic_projects(const fs::path& products_dir,
                                              const std::set<std::string>& channel_keys,
                                              const TopicFilter& skip, FolderStamp& stamp) {
  std::vector<TopicProject> out;
  // The products folder is stamped even when it does not exist, so creating it invalidates the
  // stamp.
  stamp.add(products_dir, FolderStamp::modified(products_dir));
  std::error_code ec;
  if (!fs::is_directory(products_dir, ec)) return out;
  for (const auto& [channel, channel_dir] : visible_subfolders(products_dir)) {
    // Folders named after unregistered channels are neither listed nor stamped.
    if (!channel_keys.count(channel)) continue;
    stamp.add(channel_dir, FolderStamp::modified(channel_dir));
    for (const auto& [topic, folder] : visible_subfolders(channel_dir)) {
      // Topics the filter skips are not stamped, so changes inside them never invalidate the
      // stamp.
      if (skip && skip(channel, topic)) continue;
      // Taken before the look, so material that comes in between shows as a change.
      const auto before = FolderStamp::modified(folder);
      // Topics with material are not stamped: adding or removing one changes its channel folder,
      // which is already stamped.
      if (has_raw_material(folder))
        out.push_back({channel, topic, folder});
      else
        stamp.add(folder, before);
    }
  }
  return out;
}

std::vector<TopicProject> iter_topic_projects(const fs::path& products_dir,
                                              const std::set<std::string>& channel_keys,
                                              const TopicFilter& skip) {
  // A throwaway stamp for callers that only want the list.
  FolderStamp unused;
  return iter_topic_projects(products_dir, channel_keys, skip, unused);
}

std::vector<TopicProject> iter_topic_projects() {
  return iter_topic_projects(config::locations().PRODUCTS_DIR, templates::template_keys());
}

std::string
infer_template_key(const fs::path& products_dir, const std::set<std::string>& channel_keys,
                   std::string_view topic_name, const std::optional<std::string>& override_key,
                   const std::function<std::string(std::string_view)>& resolve_channel) {
  if (override_key) {
    const std::string key = text::strip(*override_key);
    // A blank override is ignored rather than resolved.
    if (!key.empty()) return resolve_channel(key);
  }

  std::vector<std::string> holders;
  // Listing order is channel folder name in byte order, so the first holder has the smallest key.
  for (const auto& project : iter_topic_projects(products_dir, channel_keys))
    if (project.topic_name == topic_name) holders.push_back(project.channel_key);
  if (holders.size() > 1)
    console::print(fmt::format("[run] 警告: 多个模板目录下存在同名主题 '{}'，使用 '{}'", topic_name,
                               holders.front()));
  if (!holders.empty()) return holders.front();

  // A topic that has a manifest but no raw material yet (its folder was made, nothing written).
  for (const auto& key : channel_keys) {
    const fs::path manifest = topic_dir(products_dir, topic_name, key) / PROJECT_MANIFEST_NAME;
    std::error_code ec;
    if (!fs::is_regular_file(manifest, ec)) continue;
    auto value = json_file::read(manifest);
    if (!value || !value->is_object()) continue;
    std::string recorded;
    if (auto it = value->find("template"); it != value->end() && it->is_string())
      recorded = text::strip(it->get<std::string>());
    // An empty or non-string "template" falls back to the channel whose folder holds the manifest.
    return resolve_channel(recorded.empty() ? key : recorded);
  }

  // With the default resolver an empty key becomes the table's fallback channel, the smallest key.
  return resolve_channel("");
}

std::string infer_template_key(std::string_view topic_name,
                               const std::optional<std::string>& override_key) {
  return infer_template_key(config::locations().PRODUCTS_DIR, templates::template_keys(),
                            topic_name, override_key,
                            [](std::string_view key) { return templates::get_template(key).key; });
}

std::string scene_image_name(int number) {
  // Pads to two digits only: 7 gives "s_07.png", 100 gives "s_100.png".
  return fmt::format("s_{:02d}.png", number);
}

int expected_scene_count(const fs::path& timeline_path, int fallback_count,
                         const std::vector<std::string>& candidate_prompts) {
  if (auto prompts = scene_prompts_from_timeline(timeline_path, candidate_prompts);
      prompts && !prompts->empty())
    return static_cast<int>(std::min<std::size_t>(prompts->size(), INT32_MAX));
  // A negative fallback is raised to 0.
  return std::max(fallback_count, 0);
}

namespace {

bool is_scene_image_name(std::string_view name) {
  if (!name.starts_with("s_") || !name.ends_with(".png")) return false;
  // Passing both checks means the name has at least six characters, so the middle is well defined:
  // "s_007.png" gives "007", "s_.png" gives an empty middle and is refused.
  const std::string_view digits = name.substr(2, name.size() - 6);
  if (digits.size() < 2 || digits.size() > 3) return false;
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  return name != "s_00.png";
}

} // namespace

std::vector<fs::path> scene_images_on_disk(const fs::path& images_dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(images_dir, ec), end; !ec && it != end; it.increment(ec))
    if (is_scene_image_name(it->path().filename().string()) && it->is_regular_file(ec))
      out.push_back(it->path());
  // Sorted as paths, by text, so "s_100.png" comes before "s_99.png".
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> missing_scene_image_names(const fs::path& images_dir, int expected_count) {
  std::vector<std::string> missing;
  // An expected count of 0 or below reports nothing missing.
  for (int n = 1; n <= expected_count; ++n) {
    std::string name = scene_image_name(n);
    std::error_code ec;
    if (!fs::is_regular_file(images_dir / name, ec)) missing.push_back(std::move(name));
  }
  return missing;
}

Json SceneImagesStatus::to_json() const {
  Json out = Json::object();
  out["expected_count"] = expected_count;
  out["present_count"] = present_count;
  out["missing"] = missing;
  out["complete"] = complete;
  return out;
}

SceneImagesStatus scene_images_status(const fs::path& images_dir, const fs::path& timeline_path,
                                      int fallback_count,
                                      const std::vector<std::string>& candidate_prompts) {
  SceneImagesStatus status;
  status.expected_count = expected_scene_count(timeline_path, fallback_count, candidate_prompts);
  status.missing = missing_scene_image_names(images_dir, status.expected_count);
  // Counts only the expected names found, so s_00.png and images beyond the count are not
  // included.
  status.present_count = status.expected_count - static_cast<int>(status.missing.size());
  // With nothing expected, the status is complete.
  status.complete = status.missing.empty();
  return status;
}

} // namespace tellvane::storage
