#pragma once

// A topic's material: the text a script is written from, kept in the topic folder under one of a
// few names users have always been free to pick.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tellvane::storage {

// The names looked for, in the order they win; the first is the one the workbench writes.
inline constexpr std::string_view MATERIAL_FILE_NAMES[] = {"brief.md", "brief.txt", "source.md",
                                                           "source.txt"};

// The topic's material file: the first of MATERIAL_FILE_NAMES that is a regular file.
std::optional<std::filesystem::path> material_file(const std::filesystem::path& topic_root);

// The material file's text as valid UTF-8 (a file saved as GBK is converted, a byte-order mark
// dropped), or nullopt when there is none or it cannot be read.
std::optional<std::string> read_material(const std::filesystem::path& topic_root);

} // namespace tellvane::storage
