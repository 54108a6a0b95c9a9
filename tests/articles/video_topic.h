#pragma once

// A finished video topic on disk: the script, three scene images and the opening image; an
// article converted from it earlier; and the topic folder's files for before/after comparisons.

#include "articles/article_drafts.h"
#include "common/temp_dir.h"
#include "storage/topic_folders.h"
#include "support/codec.h"

#include <filesystem>
#include <map>
#include <string>

namespace tellvane::articles::testing {

// A 1×1 PNG: the layout copies picture bytes, it does not need a real scene.
inline std::string png_bytes() {
  return *codec::base64_decode(
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA"
      "60e6kgAAAABJRU5ErkJggg==");
}

inline void write_video_topic(const std::filesystem::path& topic) {
  tellvane::testing::write_file(topic / "content.md", source_script());
  for (int i = 0; i <= 3; ++i)
    tellvane::testing::write_file(topic / "images" / storage::scene_image_name(i), png_bytes());
}

// What an earlier conversion left: the published article and its source.
inline void publish_previous_article(const std::filesystem::path& topic) {
  tellvane::testing::write_file(topic / "发布/图文/article.html", "<p>上一版</p>");
  tellvane::testing::write_file(topic / "发布/图文/article.md", "上一版");
  tellvane::testing::write_file(topic / "图文/content.md", "# 上一版\n");
  tellvane::testing::write_file(topic / "图文/quality-report.json", "{\"score\": 90}\n");
}

// Every file below the topic folder with its bytes.
inline std::map<std::string, std::string> snapshot(const std::filesystem::path& topic) {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(topic))
    if (e.is_regular_file())
      files[std::filesystem::relative(e.path(), topic).string()] =
          tellvane::testing::read_file(e.path());
  return files;
}

} // namespace tellvane::articles::testing
