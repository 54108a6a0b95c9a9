#pragma once

// One search or reading result as the script writer keeps it: shown to the model in a tool
// reply, stored in the topic's references.json, listed by the workbench.

#include "support/json_file.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tellvane::authoring {

struct SearchReference {
  std::string source; // "Tavily", "豆包搜索", "DuckDuckGo" or "原始链接"
  std::string query;  // the caller's query; "brief URL" for a page linked from the material
  std::string title;
  std::string url;
  std::string snippet; // at most SNIPPET_MAX_CHARS characters
  std::string content; // the cleaned full text the model reads
  std::optional<double> score;
  bool low_confidence = false;
  std::map<std::string, std::string> extra; // provider fields kept for display

  // The references.json entry: every field that holds a value (an empty text or a missing
  // score does not; false does), then the non-empty extra fields at the same level.
  Json to_json() const;
};

// What a search gives the script writer: the tool reply for the model, and the references it
// shows (none when the search failed; the text then says why).
struct WebSearchResult {
  std::string text;
  std::vector<SearchReference> references;
};

// The note put before the entries when some reference had to be kept despite a low score.
inline constexpr std::string_view LOW_CONFIDENCE_NOTE =
    "（高相关度结果不足，已保留得分最高的若干条，请交叉核实后再引用。）";

// The tool reply for the model: a heading with the first reference's source and the label
// (query or address), the low-confidence note when it applies, and each reference's full
// content. The caller decides beforehand which references fit the reference budget.
std::string format_search_references_for_tool(std::string_view label,
                                              const std::vector<SearchReference>& references);

// A provider's relevance rounded to 4 decimals, as references keep it.
double round_score(double score);

// The "score" of a stored reference entry: a number, or a text that reads as one; nothing for
// anything else (missing, empty, a word, a boolean, not finite).
std::optional<double> entry_score(const Json& entry);

} // namespace tellvane::authoring
