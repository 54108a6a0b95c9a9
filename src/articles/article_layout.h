#pragma once

// The illustrated article: the script's body laid out with a head image and scene images into a
// self-contained HTML page whose every style is inline (publishing editors keep nothing else), a
// Markdown copy and loose image files beside it.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tellvane::articles {

struct ArticleInput {
  std::string title;
  std::string lead;          // shown under the head image; may be empty
  std::string body_markdown; // the script's 正文 section
  std::optional<std::filesystem::path> head_image;
  std::vector<std::filesystem::path> scene_images; // the first is image 1
  std::filesystem::path release_dir;
  std::string footnote; // disclaimer or source note; may be empty
};

struct ArticleFiles {
  std::filesystem::path html;
  std::filesystem::path markdown;
  std::filesystem::path images_dir;
};

ArticleFiles compose_article(const ArticleInput& input);

} // namespace tellvane::articles
