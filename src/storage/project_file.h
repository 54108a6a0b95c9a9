#pragma once

// The project manifest ".project.json" of a topic folder: the topic and channel names, the
// topic's own web-search category and the timing record of the latest script generation.
// Every write reads the current object first and keeps the members it does not know; readers
// never throw on a missing, damaged or mistyped file.
//
// Each function comes in two forms: one on a topic folder path, and one on (topic, channel)
// that places the folder in the products folder in force.

#include "support/json.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tellvane::storage {

namespace fs = std::filesystem;

inline constexpr std::string_view PROJECT_MANIFEST_NAME = ".project.json";

// The manifest object; the skeleton {"topic_name", "template"} when the file is missing,
// unreadable or not an object. Missing names are added, existing values stay.
Json read_project_manifest(const fs::path& topic_root, std::string_view topic_name,
                           std::string_view channel_key);
Json read_project_manifest(std::string_view topic_name, std::string_view channel_key);

// Rewrites "topic_name" and "template", keeping everything else. Returns the file's path.
// Throws tellvane::Error when the file cannot be written.
fs::path write_project_manifest(const fs::path& topic_root, std::string_view topic_name,
                                std::string_view channel_key);
fs::path write_project_manifest(std::string_view topic_name, std::string_view channel_key);

// Sets or removes the topic's web-search category. "news", "finance" and "general" (any case,
// surrounding blanks ignored) are stored; anything else — "follow", "global", "" included —
// removes it, so the global setting applies. Without a category only the names are rewritten.
fs::path write_project_settings(const fs::path& topic_root, std::string_view topic_name,
                                std::string_view channel_key,
                                const std::optional<std::string>& tavily_topic);
fs::path write_project_settings(std::string_view topic_name, std::string_view channel_key,
                                const std::optional<std::string>& tavily_topic);

// The stored category when it is one of the three, lower-cased.
std::optional<std::string> project_tavily_topic(const fs::path& topic_root,
                                                std::string_view topic_name,
                                                std::string_view channel_key);
std::optional<std::string> project_tavily_topic(std::string_view topic_name,
                                                std::string_view channel_key);

// --- content generation timing ("content_generate") ------------------------------------------
// Stages are "think", "write", "review" and "search". A stage list is a JSON array of
// {"key": stage, "duration_ms": number}; entries of any other shape are dropped.

// Keeps the valid entries as {"key": cleaned stage, "duration_ms": whole milliseconds}.
Json clean_content_generate_stages(const Json& stages);

fs::path write_content_generate_started(const fs::path& topic_root, std::string_view topic_name,
                                        std::string_view channel_key, double started_at);
fs::path write_content_generate_started(std::string_view topic_name, std::string_view channel_key,
                                        double started_at);

// An unknown stage is recorded as "think".
fs::path write_content_generate_progress(const fs::path& topic_root, std::string_view topic_name,
                                         std::string_view channel_key, double started_at,
                                         std::string_view stage, double stage_started_at,
                                         const Json& stages);
fs::path write_content_generate_progress(std::string_view topic_name, std::string_view channel_key,
                                         double started_at, std::string_view stage,
                                         double stage_started_at, const Json& stages);

// A status other than "success", "error" or "cancelled" is recorded as "error". Without valid
// stages the finished stages of the running record are carried over.
fs::path write_content_generate_finished(const fs::path& topic_root, std::string_view topic_name,
                                         std::string_view channel_key, double started_at,
                                         double finished_at, std::string_view status,
                                         const Json& stages);
fs::path write_content_generate_finished(std::string_view topic_name, std::string_view channel_key,
                                         double started_at, double finished_at,
                                         std::string_view status, const Json& stages);

// The cleaned record, or nothing unless it has a positive "started_at" and a known "status".
std::optional<Json> read_content_generate_timing(const fs::path& topic_root);
std::optional<Json> read_content_generate_timing(std::string_view topic_name,
                                                 std::string_view channel_key);

} // namespace tellvane::storage
