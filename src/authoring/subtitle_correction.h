#pragma once

// Subtitles corrected from the script. Recognition hears names, numbers and homophones wrong;
// when the voice read the script as written, the right words are the script's. The recognised
// cues are aligned with the spoken lines character by character (punctuation and white space
// left out, a number equal to the same number written the other way), and each cue is proposed
// the script's own words over the stretch it covers. Nothing here changes a file: the creator
// accepts a proposal or not.

#include "storage/subtitle_file.h"

#include <cstddef>
#include <string>
#include <vector>

namespace tellvane::authoring {

struct CueCorrection {
  std::size_t cue = 0; // index into the cues
  std::string before;
  std::string after;
};

struct KeptCue {
  std::size_t cue = 0;
  std::string reason;
};

struct CorrectionProposal {
  std::vector<CueCorrection> changes; // cues whose words differ from the script's
  std::vector<KeptCue> kept;          // cues left as recognised, and why
  // Set when the audio does not follow the script at all (a podcast that retold it): then
  // nothing is proposed.
  std::string refusal;
  // Share of the recognised characters that the alignment found in the script, 0 to 1.
  double agreement = 0;
};

// `spoken_lines`: the script's lines in the order the voice read them.
CorrectionProposal propose_corrections(const std::vector<storage::SubtitleCue>& cues,
                                       const std::vector<std::string>& spoken_lines);

// The share of `heard`'s comparable characters that differ from `script` after alignment
// (0 when they agree everywhere): the measure of how far subtitles are from the script.
double character_error_rate(const std::string& heard, const std::string& script);

} // namespace tellvane::authoring
