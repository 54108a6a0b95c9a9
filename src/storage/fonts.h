#pragma once

// Which font files draw and burn subtitles: the configured ones when they exist on this
// machine, else the platform's usual Chinese fonts, else the fonts shipped with the program.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tellvane::fonts {

namespace fs = std::filesystem;

enum class Platform { windows, macos, other };

Platform current_platform();

// The platform's own candidates in order of preference. `windir` is used on Windows only.
std::vector<std::string> platform_candidates(Platform platform,
                                             const std::string& windir = "C:\\Windows");

// Every *.otf, *.ttf, *.otc, *.ttc in the given folders, sorted by name within each folder.
std::vector<std::string> shipped_fonts(const std::vector<fs::path>& folders);

struct FontChoice {
  std::string regular;
  std::string bold;
};

using ExistsFn = std::function<bool(const std::string&)>;

// `candidates` are the platform candidates followed by the shipped fonts.
FontChoice resolve(const std::string& font_path, const std::string& font_bold_path,
                   const std::vector<std::string>& candidates, const ExistsFn& exists);

// The first existing file among the bold font, the regular font and the candidates.
std::optional<std::string> subtitle_font(const FontChoice& choice,
                                         const std::vector<std::string>& candidates,
                                         const ExistsFn& exists);

// Platform candidates plus the shipped fonts of this installation.
std::vector<std::string> all_candidates();

} // namespace tellvane::fonts
