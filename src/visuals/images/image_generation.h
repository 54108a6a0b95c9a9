#pragma once

// Every picture the program generates — scene images, the video's opening image, covers — goes
// through generate_image, which routes to the image service in force and writes one PNG plus a
// prompt file "<stem>.md" beside it.

#include "storage/config.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace tellvane::visuals {

namespace fs = std::filesystem;

inline constexpr std::string_view SCENE_IMAGE_SIZE = "2560x1440";

// The prompt with the words image services refuse replaced by harmless ones, separators and
// blanks collapsed, trimmed.
std::string sanitize_image_prompt(std::string_view prompt);

// "# {name} 生图提示词", an empty line, the stripped prompt and a final line feed.
std::string prompt_sidecar_text(std::string_view image_name, std::string_view prompt);
fs::path prompt_sidecar_path(const fs::path& image_path);

// Whether a content-safety refusal is retried once with a cleaned prompt (drawing on the
// production retry budget).
enum class SafetyRetry { once, none };

// Keeps a readable existing file; otherwise generates with the provider in force and writes the
// image and its prompt file. Throws on every failure.
fs::path generate_image(const std::string& prompt, const fs::path& output_path,
                        std::string_view size = SCENE_IMAGE_SIZE,
                        SafetyRetry safety_retry = SafetyRetry::once,
                        std::string_view purpose = "scene");

// 4:3 "2304x1728", or 3:4 "1728x2304" for "portrait"; purpose "cover".
fs::path generate_cover_background(const std::string& prompt, const fs::path& output_path,
                                   std::string_view orientation = "landscape");

// Deletes an image and its prompt file; missing files and errors are ignored.
void remove_image_with_sidecar(const fs::path& image_path) noexcept;

} // namespace tellvane::visuals
