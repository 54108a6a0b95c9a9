#pragma once

// The phrase lists and sentence patterns the quality gate looks for: the marks of machine-written,
// lecture-like or report-like Chinese prose that a converted article must not carry.

#include "support/regex.h"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tellvane::articles::signals {

using PhraseList = std::span<const std::string_view>;

PhraseList editorial_cliches();
PhraseList didactic_phrases();
PhraseList analysis_jargon();
PhraseList dramatic_reveals();
PhraseList collaborative_voice();
PhraseList audit_memo_phrases();
// Inflationary and promotional phrases, counted together.
PhraseList inflationary_phrases();
PhraseList vague_attributions();
PhraseList filler_phrases();
PhraseList formulaic_outlooks();
PhraseList generic_openings();
PhraseList low_quality_title_words();
PhraseList cross_channel_texts();
PhraseList cliche_heading_words();
PhraseList generic_ctas();
PhraseList outline_openers();
// Notes holding one of these carry the author's own first-person judgement.
PhraseList author_voice_markers();

struct LabelledPattern {
  std::string_view label;
  Regex regex;
};

// Symmetric verdicts and slogans ("不是…而是…" and the like).
const std::vector<LabelledPattern>& sentence_patterns();
// Lecture-like conditional shells ("一旦…就…" and the like).
const std::vector<LabelledPattern>& conditional_shells();

// Every occurrence of every phrase, in list order: a phrase found three times is listed three
// times. Occurrences of one phrase do not overlap.
std::vector<std::string> phrase_hits(std::string_view text, PhraseList phrases);
// The phrases that occur at least once, in list order.
std::vector<std::string> phrases_present(std::string_view text, PhraseList phrases);
// The label of every match of every pattern, in table order.
std::vector<std::string> pattern_hits(std::string_view text,
                                      const std::vector<LabelledPattern>& patterns);

std::size_t count_occurrences(std::string_view text, std::string_view needle);

} // namespace tellvane::articles::signals
