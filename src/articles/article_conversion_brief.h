#pragma once

// What the chat model reads when it turns a finished video topic into an article: the reference
// cards from the topic's own research, the conversion brief, the system prompt of the personal
// column and the brief of an automatic repair.

#include "articles/article_evaluation.h"
#include "storage/templates.h"
#include "support/json.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tellvane::articles {

inline constexpr std::string_view PROMPT_VERSION = "video-to-wechat-v11-structured-readable-layout";
inline constexpr int MAX_REFERENCE_ITEMS = 12;
inline constexpr int MAX_REFERENCE_SNIPPET_CHARS = 900;

struct ArticleImageAsset {
  int article_index = 0; // 1-based place in the article
  int source_index = 0;  // the scene number
  std::filesystem::path path;
  std::string prompt; // the scene's prompt; may be empty

  // {"article_index", "source_index", "source_file", "prompt"}
  Json to_json() const;
};

struct ReferenceCards {
  std::string text;        // the cards, or the sentence that stands in for them
  std::vector<Json> cards; // the references used, as written to 图文/references.json
};

// Cards from the topic's references.json. Never throws: a missing or damaged file gives a
// sentence that keeps the model inside the video script.
ReferenceCards build_reference_cards(const std::filesystem::path& references_json);

// The script's own "- 免责声明: …" when not blank, else the channel's default, trimmed.
std::string conversion_disclaimer(std::string_view script_text,
                                  const templates::ContentTemplate& channel);

// The source's central judgements and guardrails, written for the brief.
std::string fidelity_context(std::string_view source_content);

struct ConversionBriefInput {
  const templates::ContentTemplate& channel;
  std::string disclaimer;
  std::string author_notes;
  std::vector<ArticleImageAsset> images;
  ArticleLengthProfile length_profile;
  std::string dialogue_text; // the source's full dialogue
  std::string source_content;
  std::string reference_text;
};

std::string build_conversion_brief(const ConversionBriefInput& input);

std::string conversion_system_prompt();

// The brief of repair attempt `attempt` (1-based) from the previous draft and its report.
std::string build_repair_brief(std::string_view conversion_brief, std::string_view previous_draft,
                               const Json& previous_report, int attempt);

} // namespace tellvane::articles
