#pragma once

// UTF-8 text helpers. Everything user-visible counts Unicode code points, never bytes, and
// "blank" means Unicode white space (U+3000 and NBSP included), as Chinese text needs.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tellvane::text {

// Decodes the code point at `pos` and advances `pos`. A malformed byte decodes as U+FFFD and
// advances by one, so iteration always terminates.
char32_t next_code_point(std::string_view s, std::size_t& pos);
void append_utf8(std::string& out, char32_t cp);
std::string to_utf8(char32_t cp);
std::u32string to_u32(std::string_view s);
std::string from_u32(std::u32string_view s);

// Replaces malformed sequences by U+FFFD.
std::string sanitize_utf8(std::string_view s);
bool is_valid_utf8(std::string_view s);

std::size_t cp_length(std::string_view s);
// The first `n` code points.
std::string cp_cut(std::string_view s, std::size_t n);
// Byte offset of code point index `n` (or s.size()).
std::size_t cp_offset(std::string_view s, std::size_t n);

bool is_space(char32_t cp);
std::string strip(std::string_view s);
std::string lstrip(std::string_view s);
std::string rstrip(std::string_view s);
// Strips any run of the given code points from both ends.
std::string strip_chars(std::string_view s, std::u32string_view chars);
bool is_blank(std::string_view s);

std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);

// Splits at "\n", dropping a "\r" before it; a final newline gives no empty last line.
std::vector<std::string> split_lines(std::string_view s);
std::vector<std::string> split(std::string_view s, std::string_view sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
// The first `shown` parts joined, followed by `more` when some were left out ("a、b 等").
std::string join_first(const std::vector<std::string>& parts, std::size_t shown,
                       std::string_view sep, std::string_view more);
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);
// The text with &, <, >, " and ' written as character references, safe inside HTML (content and
// attribute values) and Pango markup.
std::string escape_html(std::string_view content);

} // namespace tellvane::text
