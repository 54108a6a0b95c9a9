#pragma once

// Turning the text of a search result or a read page into reference content a reader (the chat
// model, or the user in the workbench) can use: navigation, link lists and markup go, prose
// stays; and the short snippet shown in lists.

#include <cstddef>
#include <string>
#include <string_view>

namespace tellvane::authoring {

inline constexpr std::size_t SNIPPET_MAX_CHARS = 400;

// Page text without images, navigation links, bare addresses and menu lines.
std::string clean_reference_text(std::string_view raw);

// The cleaned raw text when it is substantial (40 characters), else the cleaned fallback when it
// says something (20), else whichever of the two is not empty, raw first.
std::string prepare_reference_content(std::string_view raw, std::string_view fallback = {});

// Runs of white space as one space, trimmed.
std::string collapse_spaces(std::string_view text);

// White space collapsed; beyond `limit` characters cut after the last whole word that leaves
// room for "…" (the first limit − 1 characters when not even one word fits), then "…".
std::string shorten_snippet(std::string_view text, std::size_t limit = SNIPPET_MAX_CHARS);

} // namespace tellvane::authoring
