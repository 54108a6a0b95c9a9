#pragma once

// The program's JSON files: members in insertion order, two-space indentation, non-ASCII kept
// as is, a final newline, and atomic replacement. Readers of bookkeeping files treat a missing
// or damaged file as empty and never throw.

#include "support/json.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tellvane::json_file {

// Two-space JSON with non-ASCII kept; invalid UTF-8 in strings is replaced, never thrown on.
std::string dump(const Json& value, int indent = 2);

// Parses text; nothing when it is not JSON.
std::optional<Json> parse(std::string_view text);

// The parsed file, or nothing when missing, unreadable or not JSON.
std::optional<Json> read(const std::filesystem::path& path);
// The file's root object, or an empty object for anything else.
Json read_object(const std::filesystem::path& path);

// dump() plus a final newline, replaced atomically.
void write(const std::filesystem::path& path, const Json& value);

} // namespace tellvane::json_file
