/*
 * Reads, parses and writes JSON files on top of files::read_text and files::write_atomic; read
 * drops a leading byte-order mark before parse, and read_object narrows any result to an object.
 */
#include "support/json_file.h"

#include "support/files.h"

namespace tellvane::json_file {

std::string dump(const Json& value, int indent) {
  // false keeps non-ASCII characters as they are instead of escaping them.
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

std::optional<Json> parse(std::string_view text) {
  // With exceptions off, bad input yields a discarded value instead of a throw.
  Json value = Json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::optional<Json> read(const std::filesystem::path& path) {
  auto text = files::read_text(path);
  if (!text) return std::nullopt;
  std::string_view view = *text;
  if (view.substr(0, 3) == "\xEF\xBB\xBF") // a byte-order mark from a Windows editor
    view.remove_prefix(3);
  return parse(view);
}

Json read_object(const std::filesystem::path& path) {
  auto value = read(path);
  if (value && value->is_object()) return std::move(*value);
  return Json::object();
}

void write(const std::filesystem::path& path, const Json& value) {
  files::write_atomic(path, dump(value) + "\n");
}

} // namespace tellvane::json_file
