#include "storage/topic_material.h"

#include "support/charset.h"
#include "support/files.h"
#include "support/text.h"

namespace tellvane::storage {

namespace {
constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";
}

std::optional<std::filesystem::path> material_file(const std::filesystem::path& topic_root) {
  for (std::string_view name : MATERIAL_FILE_NAMES) {
    std::error_code ec;
    std::filesystem::path file = topic_root / name;
    if (std::filesystem::is_regular_file(file, ec)) return file;
  }
  return std::nullopt;
}

std::optional<std::string> read_material(const std::filesystem::path& topic_root) {
  const auto file = material_file(topic_root);
  if (!file) return std::nullopt;
  auto text = files::read_text(*file);
  if (!text) return std::nullopt;
  std::string_view bytes = *text;
  if (bytes.starts_with(UTF8_BOM)) bytes.remove_prefix(UTF8_BOM.size());
  // A text file that is not UTF-8 on a Chinese desktop was saved as "ANSI", that is GBK.
  if (!text::is_valid_utf8(bytes))
    if (auto converted = charset::to_utf8(bytes, charset::Legacy::gb18030)) return converted;
  return text::sanitize_utf8(bytes);
}

} // namespace tellvane::storage
