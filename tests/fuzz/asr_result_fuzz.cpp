// libFuzzer target for the recognition service's result: its utterances become the topic's
// subtitle file, which the timeline and the video read back.

#include "fuzz_support.h"
#include "speech/asr_volcengine.h"
#include "storage/subtitle_file.h"
#include "support/text.h"

namespace {

using tellvane::fuzz::check;
using tellvane::speech::Utterance;

constexpr long long CLOCK_LIMIT_MS = 100LL * 3600 * 1000; // what "HH:MM:SS,mmm" can say

void check_timed(const std::vector<Utterance>& list) {
  for (const auto& u : list) {
    check(u.end_ms >= u.start_ms);
    check(!u.text.empty());
    check(tellvane::text::is_valid_utf8(u.text));
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto response = tellvane::Json::parse(tellvane::fuzz::as_text(data, size), nullptr, false);
  if (response.is_discarded()) return 0;

  const auto utterances = tellvane::speech::parse_utterances(response);
  check_timed(utterances);
  for (const auto& u : utterances)
    check(u.end_ms > u.start_ms);
  const auto pieces = tellvane::speech::split_into_subtitle_pieces(utterances);
  check_timed(pieces);

  // The pieces are written as the subtitle file and read back by the timeline and the video:
  // every piece must come back as one cue with its own time and text.
  bool on_clock = true;
  for (const auto& p : pieces)
    on_clock = on_clock && p.start_ms >= 0 && p.end_ms < CLOCK_LIMIT_MS;
  if (on_clock) {
    const auto back = tellvane::storage::parse_srt(tellvane::storage::format_srt(pieces));
    check(back.size() == pieces.size());
    for (std::size_t i = 0; i < back.size(); ++i) {
      check(back[i].start_ms == pieces[i].start_ms && back[i].end_ms == pieces[i].end_ms);
      check(back[i].text == tellvane::text::strip(pieces[i].text));
    }
  }
  return 0;
}
