#pragma once

// Covers are drawn entirely by the image model, text included: the script carries a complete
// prompt per cover. This module refuses an empty or placeholder prompt, puts a canvas contract
// in front of it that pins the aspect ratio of the slot, and hands it to image generation.

#include "support/error.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tellvane::visuals {

namespace fs = std::filesystem;

// The script's cover prompt is empty or still the "留空" placeholder.
class MissingCoverPromptError : public Error {
public:
  MissingCoverPromptError();
};

// "2560x1440" (also "2560×1440", any case) reduced to (16, 9). Throws tellvane::Error
// "无效尺寸字符串: '{size}'" for anything but two whole numbers.
std::pair<int, int> parse_aspect(std::string_view size);

// The contract that opens a prompt for that aspect.
std::string canvas_contract(int width_ratio, int height_ratio);

// The prompt as sent for a size: unchanged when it already carries a contract, else the contract,
// an empty line and the stripped prompt. Throws MissingCoverPromptError for a placeholder.
std::string cover_prompt_with_contract(const std::string& cover_prompt, std::string_view size);

// Generates one cover slot. `title` and `subtitle` do not enter the prompt: the prompt already
// names every text on the cover. After a provider failure the reason is printed, no file is
// left behind and the path is returned; a missing prompt and ImageTokensTooHighError raise.
fs::path generate_cover(const std::string& cover_prompt, const std::string& title,
                        const std::string& subtitle, const fs::path& output_path,
                        std::string_view orientation = "landscape",
                        const std::optional<std::string>& size = std::nullopt);

} // namespace tellvane::visuals
