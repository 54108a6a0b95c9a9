#include "workbench/static_files.h"

#include "support/text.h"

#include <algorithm>
#include <array>
#include <utility>

namespace tellvane::workbench {

namespace fs = std::filesystem;

std::optional<fs::path> confined_file(const fs::path& root, std::string_view relative) {
  if (relative.empty() || relative.find('\0') != std::string_view::npos) return std::nullopt;
  const fs::path rel{std::string(relative)};
  if (rel.is_absolute() || rel.has_root_name()) return std::nullopt;
  std::error_code ec;
  const fs::path base = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  // Canonical resolves every symlink and "..", so the containment check below sees where the
  // file really is.
  const fs::path target = fs::canonical(base / rel, ec);
  if (ec) return std::nullopt;
  auto [base_end, target_rest] =
      std::mismatch(base.begin(), base.end(), target.begin(), target.end());
  if (base_end != base.end() || target_rest == target.end()) return std::nullopt;
  if (!fs::is_regular_file(target, ec)) return std::nullopt;
  return target;
}

std::string content_type_for(const fs::path& file) {
  static const std::array<std::pair<std::string_view, std::string_view>, 33> types = {{
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".wasm", "application/wasm"},
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"},
      {".m4a", "audio/mp4"},
      {".aac", "audio/aac"},
      {".ogg", "audio/ogg"},
      {".flac", "audio/flac"},
      {".mp4", "video/mp4"},
      {".mov", "video/quicktime"},
      {".webm", "video/webm"},
      {".bmp", "image/bmp"},
      {".avif", "image/avif"},
      {".md", "text/markdown; charset=utf-8"},
      {".srt", "text/plain; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
  }};
  const std::string ext = text::ascii_lower(file.extension().string());
  for (const auto& [suffix, type] : types)
    if (ext == suffix) return std::string(type);
  return "application/octet-stream";
}

} // namespace tellvane::workbench
