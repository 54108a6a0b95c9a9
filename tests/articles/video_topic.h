#pragma once

// A finished video topic on disk: the script, three scene images and the opening image.

#include "articles/article_drafts.h"
#include "common/temp_dir.h"
#include "storage/topic_folders.h"
#include "support/codec.h"

#include <filesystem>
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

} // namespace tellvane::articles::testing
