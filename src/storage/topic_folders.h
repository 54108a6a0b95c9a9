#pragma once

// Topic folders: <products folder>/<channel key>/<topic name>/ with "images", "audio" and the
// release folder "发布". Finding topics on disk, finding a topic's channel, and checking that the
// scene images a video needs are all present.
//
// Functions that place a folder in the products folder come in two forms: one taking the
// products folder (and channel keys) explicitly, and one using the folder and channel table in
// force for this process.

#include "support/json.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tellvane::storage {

namespace fs = std::filesystem;

inline constexpr std::string_view RELEASE_DIR_NAME = "发布";

struct TopicDirs {
  fs::path root;
  fs::path images;
  fs::path audio;
  fs::path release; // "发布"

  // The spoken script and its recognised subtitles: the audio and subtitle steps write them,
  // the video step and the subtitle editor read them.
  fs::path spoken_audio() const { return audio / "podcast.mp3"; }
  fs::path subtitles() const { return audio / "subtitles.srt"; }
};

// The topic folder; nothing is created.
fs::path topic_dir(const fs::path& products_dir, std::string_view topic_name,
                   std::string_view channel_key);
fs::path topic_dir(std::string_view topic_name, std::string_view channel_key);

// The folders of the topic folder `root`; nothing is created.
TopicDirs topic_dirs_in(const fs::path& root);

// Creates the topic folder with "images", "audio" and "发布" (existing ones are fine).
// Throws tellvane::Error when a folder cannot be created.
TopicDirs ensure_topic_dirs(const fs::path& products_dir, std::string_view topic_name,
                            std::string_view channel_key);
TopicDirs ensure_topic_dirs(std::string_view topic_name, std::string_view channel_key);

struct TopicProject {
  std::string channel_key;
  std::string topic_name;
  fs::path root;

  bool operator==(const TopicProject&) const = default;
};

// Every topic on disk in name order: folders under registered channel keys that hold a
// "content.md" or a material file (topic_material.h). Hidden folders are skipped, and so are
// folders `skip(channel key, folder name)` names, without looking inside. Never throws.
using TopicFilter = std::function<bool(const std::string&, const std::string&)>;
std::vector<TopicProject> iter_topic_projects(const fs::path& products_dir,
                                              const std::set<std::string>& channel_keys,
                                              const TopicFilter& skip = {});
std::vector<TopicProject> iter_topic_projects();

// The folders a scan read, each with its modification time from before it was read: the products
// folder, the channel folders and the topic folders that held no material yet. While none of them
// has changed, a new scan would find what the last one found, since a folder made, removed or
// given its material changes the folder that holds it.
class FolderStamp {
public:
  static fs::file_time_type modified(const fs::path& folder); // the minimum when unreadable
  bool unchanged() const;
  void add(const fs::path& folder, fs::file_time_type modified);

private:
  std::vector<std::pair<fs::path, fs::file_time_type>> folders_;
  bool recent_ = false;
};

// `iter_topic_projects`, also returning the stamp of what it read.
std::vector<TopicProject> iter_topic_projects(const fs::path& products_dir,
                                              const std::set<std::string>& channel_keys,
                                              const TopicFilter& skip, FolderStamp& stamp);

// The channel of a topic: the explicit key when given, else the one channel holding a topic
// folder of that name (the first by key, with a warning line, when several do), else the
// "template" of a .project.json found under any channel, else the first channel.
// `resolve_channel` maps a key to the channel that will serve it (with the channel table's
// fallback for unknown keys).
std::string infer_template_key(const fs::path& products_dir,
                               const std::set<std::string>& channel_keys,
                               std::string_view topic_name,
                               const std::optional<std::string>& override_key,
                               const std::function<std::string(std::string_view)>& resolve_channel);
std::string infer_template_key(std::string_view topic_name,
                               const std::optional<std::string>& override_key = std::nullopt);

// --- scene images -----------------------------------------------------------------------------

// "s_01.png", …, "s_99.png", "s_100.png".
std::string scene_image_name(int number);

// The number of scene images the next video needs: the prompts the timeline still holds for the
// current script's candidates when there are any, else `fallback_count`; never below 0.
int expected_scene_count(const fs::path& timeline_path, int fallback_count,
                         const std::vector<std::string>& candidate_prompts);

// The scene images in the folder ("s_" with two or three digits, ".png"; not the opening image
// s_00.png), sorted by name.
std::vector<fs::path> scene_images_on_disk(const fs::path& images_dir);

// "s_01.png" up to the expected count that are not regular files in the folder, in order.
std::vector<std::string> missing_scene_image_names(const fs::path& images_dir, int expected_count);

struct SceneImagesStatus {
  int expected_count = 0;
  int present_count = 0;
  std::vector<std::string> missing;
  bool complete = true;

  // {"expected_count", "present_count", "missing", "complete"}
  Json to_json() const;
};

SceneImagesStatus scene_images_status(const fs::path& images_dir, const fs::path& timeline_path,
                                      int fallback_count,
                                      const std::vector<std::string>& candidate_prompts);

} // namespace tellvane::storage
