/*
 * Turns search results into references.json entries and into the text reply the model reads, and
 * reads a stored score back. round_score trims a provider's relevance before it is kept, so the
 * score that to_json writes and entry_score reads back has at most four decimals.
 * format_search_references_for_tool writes only what it is given and leaves choosing the entries
 * to its caller.
 */
#include "authoring/search_reference.h"

#include "authoring/reference_text.h"
#include "support/text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fmt/format.h>

namespace tellvane::authoring {

Json SearchReference::to_json() const {
  Json out = Json::object();
  // Empty texts are left out so an entry has no blank keys; the same test applies to the extra
  // fields below.
  const auto put = [&out](const char* key, const std::string& value) {
    if (!value.empty()) out[key] = value;
  };
  put("source", source);
  put("query", query);
  put("title", title);
  put("url", url);
  put("snippet", snippet);
  put("content", content);
  // A present score is written even when it is 0; only a missing one is left out.
  if (score) out["score"] = *score;
  out["low_confidence"] = low_confidence;
  // Extra fields go in last at the top level, so an extra key equal to a standard one such as
  // "title" replaces that field's value.
  for (const auto& [key, value] : extra)
    if (!value.empty()) out[key] = value;
  return out;
}

double round_score(double score) {
  // Through the decimal text, so that 0.12345 comes out as the nearest 4-decimal number to
  // the binary value the service sent rather than to an intermediate product.
  return std::strtod(fmt::format("{:.4f}", score).c_str(), nullptr);
}

std::string format_search_references_for_tool(std::string_view label,
                                              const std::vector<SearchReference>& references) {
  // An empty list still gets a heading, with the fixed source text in place of a provider name.
  const std::string source = references.empty() ? "联网" : references.front().source;
  std::string out = fmt::format("### {} 搜索: {}\n", source, label);
  bool low_confidence = false;
  // The note appears once, above all entries, if any single reference carries the flag.
  for (const auto& reference : references)
    low_confidence = low_confidence || reference.low_confidence;
  if (low_confidence) out += std::string(LOW_CONFIDENCE_NOTE) + "\n";
  if (references.empty()) out += "(无结果)";
  for (std::size_t i = 0; i < references.size(); ++i) {
    const SearchReference& reference = references[i];
    // The tag needs a positive score and shows two decimals: 0.8765 gives "[相关度 0.88] ".
    const std::string tag = reference.score && *reference.score > 0
                                ? fmt::format("[相关度 {:.2f}] ", *reference.score)
                                : std::string();
    if (i > 0) out += "\n";
    out += fmt::format("{}. {}{}\n   {}\n   {}", i + 1, tag, reference.title, reference.url,
                       prepare_reference_content(reference.content, reference.snippet));
  }
  return out + "\n";
}

// The string must parse in full after stripping: " 0.5 " gives 0.5, "0.5x" gives nothing. "inf"
// and "nan" parse but are then turned away by the finiteness check.
std::optional<double> entry_score(const Json& entry) {
  auto it = entry.find("score");
  if (it == entry.end()) return std::nullopt;
  double score = 0;
  if (it->is_number()) {
    score = it->get<double>();
  } else if (it->is_string()) {
    const std::string value = text::strip(it->get<std::string>());
    const char* end = value.data() + value.size();
    const auto [stop, error] = std::from_chars(value.data(), end, score);
    if (value.empty() || error != std::errc() || stop != end) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (!std::isfinite(score)) return std::nullopt;
  return score;
}

} // namespace tellvane::authoring
