#pragma once

// The deterministic quality gate every converted article draft passes before it is laid out:
// structure errors block publication, style signals of machine-written, lecture-like or
// report-like prose send the draft back for repair.

#include "support/json.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tellvane::articles {

inline constexpr int EVALUATION_VERSION = 1;
inline constexpr int MIN_PASS_SCORE = 85;

struct ArticleLengthProfile {
  std::string key; // "standard" or "deep"
  std::string label;
  int min_chars = 0;
  int max_chars = 0;
  int min_facts = 0;
  int max_facts = 0;

  Json to_json() const;
};

const ArticleLengthProfile& standard_length_profile();
const ArticleLengthProfile& deep_length_profile();

// Square-bracketed spans and Markdown marks removed, non-space characters counted.
int plain_length(std::string_view markdown);

// The values of "- {label}: {value}" lines (ASCII or full-width colon) for any of the labels, in
// order of appearance, blanks and repeats left out.
std::vector<std::string> labelled_values(std::string_view text,
                                         const std::vector<std::string_view>& labels);

// Notes that hold a first-person judgement the article must keep.
bool author_voice_expected(std::string_view author_notes);

// Whether a finding blocks the draft: an error, or one of the style codes the repair brief
// carries.
bool is_style_code(std::string_view code);
bool needs_repair(const Json& finding);

struct EvaluationInput {
  std::string draft; // a complete article script
  int expected_image_count = 0;
  std::string source_content = {}; // the video's content.md
  std::string author_notes = {};
  bool check_hook_repetition = true;
  std::optional<ArticleLengthProfile> length_profile = {}; // default: taken from the draft
};

// The report: score, passed, findings and the raw measurements under "naturalness".
Json evaluate_article(const EvaluationInput& input);

} // namespace tellvane::articles
