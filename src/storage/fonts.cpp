/*
 * Picks the font files used to draw and burn subtitles. all_candidates builds an ordered list: the
 * platform's usual system font paths first, then the font files found in the installation's font
 * folders. resolve takes the configured regular and bold paths and falls back along that list.
 * subtitle_font then picks the single file to use. Existence is checked through an injected
 * ExistsFn, so the choice can be worked out without touching the disk.
 */
#include "storage/fonts.h"

#include "support/app_paths.h"
#include "support/environment.h"
#include "support/platform.h"
#include "support/text.h"

#include <algorithm>

namespace tellvane::fonts {

Platform current_platform() {
  switch (platform::current_system()) {
  case platform::System::windows:
    return Platform::windows;
  case platform::System::macos:
    return Platform::macos;
  case platform::System::other:
    break;
  }
  return Platform::other;
}

// Only the Windows list depends on windir. Any system that is neither Windows nor macOS gets the
// fixed /usr/share list that follows the switch.
std::vector<std::string> platform_candidates(Platform platform, const std::string& windir) {
  switch (platform) {
  case Platform::windows: {
    std::vector<std::string> out;
    for (const char* name :
         {"msyh.ttc", "msyhbd.ttc", "msyh.ttf", "msyhbd.ttf", "simhei.ttf", "simsun.ttc"})
      out.push_back(windir + "\\Fonts\\" + name);
    return out;
  }
  case Platform::macos:
    return {"/System/Library/Fonts/STHeiti Medium.ttc",
            "/System/Library/Fonts/Hiragino Sans GB.ttc", "/System/Library/Fonts/PingFang.ttc",
            "/Library/Fonts/Arial Unicode.ttf"};
  case Platform::other:
    break;
  }
  return {"/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
          "/usr/share/fonts/opentype/noto/NotoSansCJK-Bold.ttc",
          "/usr/share/fonts/truetype/noto/NotoSansCJK-Regular.ttc"};
}

// Folders that are missing or not directories are skipped. The extension check is
// case-insensitive, so FOO.TTF counts. Sorting within each folder gives a stable order whatever
// order the file system lists entries in, and a path already taken from an earlier folder is not
// repeated.
std::vector<std::string> shipped_fonts(const std::vector<fs::path>& folders) {
  std::vector<std::string> out;
  for (const auto& folder : folders) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) continue;
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
      const std::string ext = text::ascii_lower(entry.path().extension().string());
      if (ext == ".otf" || ext == ".ttf" || ext == ".otc" || ext == ".ttc")
        found.push_back(entry.path().string());
    }
    std::sort(found.begin(), found.end());
    for (auto& f : found)
      if (std::find(out.begin(), out.end(), f) == out.end()) out.push_back(std::move(f));
  }
  return out;
}

namespace {

// Skips empty entries and paths already tried, so the defaults that resolve puts both first and
// again inside the candidate list are checked once each.
std::optional<std::string> first_existing(const std::vector<std::string>& ordered,
                                          const ExistsFn& exists) {
  std::vector<std::string> seen;
  for (const auto& path : ordered) {
    if (path.empty() || std::find(seen.begin(), seen.end(), path) != seen.end()) continue;
    seen.push_back(path);
    if (exists(path)) return path;
  }
  return std::nullopt;
}

std::vector<std::string> concat(std::vector<std::string> head,
                                const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

} // namespace

FontChoice resolve(const std::string& font_path, const std::string& font_bold_path,
                   const std::vector<std::string>& candidates, const ExistsFn& exists) {
  // The defaults are the first two candidates. Bold falls back to the first candidate when there
  // is only one, and both are "" when there are none.
  const std::string default_regular = candidates.empty() ? std::string() : candidates[0];
  const std::string default_bold = candidates.size() > 1 ? candidates[1] : default_regular;

  FontChoice choice;
  // Regular search order: the configured path, then the default, then every candidate. For
  // example, with candidates {A, B, C}, a configured X that does not exist and only C present, the
  // result is C.
  auto regular = first_existing(concat({font_path, default_regular}, candidates), exists);
  // Bold search order: the configured bold path, the default bold, then the regular choices, then
  // the candidates. So with only the regular font present, bold resolves to that same file.
  auto bold = first_existing(
      concat({font_bold_path, default_bold, font_path, default_regular}, candidates), exists);
  // When no file exists, the defaults are returned anyway, so the result can name missing files or
  // be empty. Only subtitle_font reports that nothing was found.
  choice.regular = regular.value_or(default_regular);
  choice.bold = bold.value_or(default_bold.empty() ? choice.regular : default_bold);
  return choice;
}

std::optional<std::string> subtitle_font(const FontChoice& choice,
                                         const std::vector<std::string>& candidates,
                                         const ExistsFn& exists) {
  // Returns nullopt only when neither chosen font nor any candidate exists on this machine.
  return first_existing(concat({choice.bold, choice.regular}, candidates), exists);
}

std::vector<std::string> all_candidates() {
  const fs::path bundle = app_paths::bundle_root();
  // Font folders in order: fonts beside the bundle, the bundle's _internal/fonts, the packaged
  // resource folder when packaged, then the source tree's assets/fonts.
  std::vector<fs::path> folders{bundle / "fonts", bundle / "_internal" / "fonts"};
  if (app_paths::is_packaged())
    if (auto res = app_paths::resource_folder()) folders.push_back(*res / "fonts");
  folders.push_back(app_paths::source_root() / "assets" / "fonts");
  // Falls back to C:\Windows when WINDIR is unset. On other platforms the value is read but not
  // used.
  std::string windir = environment::get("WINDIR").value_or("C:\\Windows");
  return concat(platform_candidates(current_platform(), windir), shipped_fonts(folders));
}

} // namespace tellvane::fonts
