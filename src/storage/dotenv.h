#pragma once

// Reading `.env` files into the process environment.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tellvane::dotenv {

// KEY=value pairs in file order. Accepts an optional "export " prefix, single-quoted values
// (literal), double-quoted values (with \n, \t, \", \\ escapes) and unquoted values whose
// trailing " # comment" is dropped. Comment lines, blank lines and lines without "=" are skipped.
std::vector<std::pair<std::string, std::string>> parse(std::string_view text);

// Loads the file into the environment, the file's values winning. A missing file is no error.
void load_into_environment(const std::filesystem::path& file);

} // namespace tellvane::dotenv
