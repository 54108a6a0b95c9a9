#pragma once

// The files of a topic folder as the browser sees them: their listing, their media addresses,
// the paths a request may name inside the folder, and the byte ranges media players ask for.

#include "support/json.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tellvane::workbench {

// Every byte of the UTF-8 text percent-encoded except letters, digits and "-._~": "/", "#", "?"
// and spaces inside a name must not be read as address syntax.
std::string percent_encode(std::string_view text);

// "/media/<channel>/<topic>/<segment>/…?v=<modified ms>", every part percent-encoded on its own.
std::string media_url(std::string_view channel_key, std::string_view topic_name,
                      std::string_view relative_path, std::int64_t modified_ms);

// Modification time in whole milliseconds since the epoch.
std::int64_t modified_ms(const std::filesystem::path& file);

// {"topics": [entries], "outputs": [entries]}: the regular files under the topic folder in path
// order, hidden components, "Thumbs.db" and links leading out of the folder left out.
Json list_topic_files(const std::filesystem::path& topic_root, std::string_view channel_key,
                      std::string_view topic_name);

// Whether `path`, with symlinks resolved as far as it exists, is `root` or lies below it.
bool lies_within(const std::filesystem::path& root, const std::filesystem::path& path);

// What a Range header asks of a file of `size` bytes. Anything but one well-formed byte range
// (another unit, several ranges, a malformed one) is served whole, as HTTP allows.
struct RangeRequest {
  enum class Kind { whole, partial, unsatisfiable } kind = Kind::whole;
  std::uint64_t first = 0;
  std::uint64_t length = 0;
};
RangeRequest resolve_range(std::string_view header, std::uint64_t size);

// An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT") for Last-Modified and If-Range.
std::string http_date(std::int64_t epoch_seconds);

} // namespace tellvane::workbench
