#pragma once

// The file name of the final video, "发布/<stem>.mp4": the release title, the topic and the
// channel's tags, with the characters Windows refuses replaced by full-width look-alikes, and
// cut so that the whole path stays within what Windows accepts.

#include <filesystem>
#include <string>
#include <string_view>

namespace tellvane::pipeline {

// Replaces / \ : * ? " < > | and trims blanks at both ends and trailing dots.
std::string clean_video_file_text(std::string_view text);

// Characters (code points) available for the stem under `release_dir`: 250 for the whole path
// less the folder, the separator and ".mp4"; at most 120, never fewer than 8.
std::size_t video_stem_budget(const std::filesystem::path& release_dir);

std::string video_stem(std::string_view release_title, std::string_view topic_name,
                       std::string_view release_tags, const std::filesystem::path& release_dir);

} // namespace tellvane::pipeline
