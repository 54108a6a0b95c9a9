#pragma once

// Script writing: the user's material for a topic becomes content.md. The channel's prompt.md
// is the system prompt; the chat model may search the channel's earlier scripts, the web and the
// pages the material links to, and consult the content tools, within a per-generation reference
// budget and at most four research turns, then must write. The draft then passes the review, and
// only after that — and a last look at the stop request — is anything written to the topic.

#include "authoring/generation.h"
#include "authoring/script_research.h"
#include "support/json.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tellvane::authoring {

inline constexpr int MAX_TOOL_ROUNDS = 20;
inline constexpr int MAX_WEB_SEARCH_ROUNDS = 4;
inline constexpr std::string_view REFERENCES_FILENAME = "references.json";

struct ScriptOptions {
  std::optional<std::string> template_key = {};
  std::optional<std::filesystem::path> prompt_path = {};
  // Consulted at every step between model requests; a running request is not interrupted.
  CancelTest should_cancel = {};
  StageCallback on_stage = {};
  NoticeCallback on_search_notice = {};
  // The search category for this generation; without one the topic's own setting applies.
  std::optional<std::string> tavily_topic = {};
};

struct DraftOptions {
  // The caller's reference list, appended to as references are kept; without one there is no
  // reference budget.
  std::vector<Json>* search_references = nullptr;
  // Used instead of the channel prompt when not blank.
  std::optional<std::string> system_prompt_override = {};
  // Off: the material is already researched and the model gets no tools.
  bool allow_research = true;
};

// The material: the given text when not blank, else the topic's brief.md, brief.txt, source.md
// or source.txt. Throws tellvane::Error (invalid) with the two ways to provide it.
std::string load_user_brief(std::string_view topic_name, std::string_view material,
                            const std::optional<std::string>& template_key);

// The draft as the model wrote it, cleaned. Throws GenerationCancelled when stopped and
// tellvane::Error with a message for the user on any other failure.
std::string generate_content_md(std::string_view topic_name, std::string_view user_brief,
                                const ScriptOptions& options, const DraftOptions& draft = {});

// Generates, reviews and writes content.md (an existing non-empty one is first moved aside),
// content_review.json and references.json. Returns the path of content.md.
std::filesystem::path write_content_md(std::string_view topic_name, std::string_view user_brief,
                                       const ScriptOptions& options = {});

// references.json: {"version": 1, "references": [...]}, each entry with exactly the keys source,
// query, title, url, snippet, content, score and low_confidence; entries without url and title
// and repeats of a (url, title) pair are left out.
void write_references_json(const std::filesystem::path& path, const std::vector<Json>& references);

// The development command line: channel key, topic name, then optional material words.
int script_writer_main(const std::vector<std::string>& args);

} // namespace tellvane::authoring
