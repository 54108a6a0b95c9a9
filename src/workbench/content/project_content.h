#pragma once

// What the workbench shows of a topic's writing: the summary of its script, the brief, the
// search references and the review of the last generated script.

#include "support/json.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tellvane::workbench {

// The script's headline facts for lists and pages; nothing when the topic has no content.md.
// Throws tellvane::Error (internal) when content.md exists but cannot be read.
std::optional<Json> content_summary(const std::filesystem::path& topic_root,
                                    const std::string& channel_key);

// The material's text (storage/topic_material.h), or "" when there is none or it is unreadable.
std::string read_brief(const std::filesystem::path& topic_root);
// The name of the file the material is read from; "brief.md", which the page writes, when none.
std::string material_file_name(const std::filesystem::path& topic_root);
// Makes sure the topic folders exist, then writes brief.md; an empty text deletes it.
void write_brief(const std::filesystem::path& products_dir, const std::string& topic_name,
                 const std::string& channel_key, const std::string& brief);

// The entries of references.json for the browser, in file order, each with its index in the
// file's list; unreadable files give none.
Json reference_entries(const std::filesystem::path& topic_root);

// The whole prepared text of the reference at `index` of the file's list, as
// {"index", "content", "content_chars"}. Throws tellvane::Error (not_found) "references not
// found" (no file or no list), "references not readable" or "reference not found" (the index is
// outside the list or names an element that is not an object).
Json reference_detail(const std::filesystem::path& topic_root, std::int64_t index);

// content_review.json as {"status", "changed", "issues", "message"?, "reviewed_at"?}; nothing
// when the file is missing, damaged or has a status other than failed, passed or revised.
std::optional<Json> review_entry(const std::filesystem::path& topic_root);

} // namespace tellvane::workbench
