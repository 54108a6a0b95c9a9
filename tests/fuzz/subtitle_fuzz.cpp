// libFuzzer target for the SRT reader: recognition writes the file, but the user may replace it
// and the timeline and the video composer read whatever is there.

#include "fuzz_support.h"
#include "storage/subtitle_file.h"
#include "support/error.h"
#include "support/text.h"

namespace {

using tellvane::fuzz::check;
using tellvane::storage::BadTimePolicy;
using tellvane::storage::SubtitleCue;

// The reader takes two digits per field and does not insist on minutes and seconds below 60.
constexpr long long LARGEST_READABLE_MS = ((99 * 60 + 99) * 60 + 99) * 1000LL + 999;
// What "HH:MM:SS,mmm" can say when written.
constexpr long long CLOCK_LIMIT_MS = 100LL * 3600 * 1000;

// Whether every time can be written; only such cues can come back from a file we write.
bool check_cues(const std::vector<SubtitleCue>& cues) {
  bool writable = true;
  for (const auto& cue : cues) {
    check(cue.start_ms >= 0 && cue.start_ms <= LARGEST_READABLE_MS);
    check(cue.end_ms >= 0 && cue.end_ms <= LARGEST_READABLE_MS);
    check(!cue.text.empty());
    check(tellvane::text::strip(cue.text) == cue.text);
    writable = writable && cue.start_ms < CLOCK_LIMIT_MS && cue.end_ms < CLOCK_LIMIT_MS;
  }
  return writable;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto srt = tellvane::fuzz::as_text(data, size);
  const auto cues = tellvane::storage::parse_srt(srt);
  // What we write from those cues must read back as the same cues, or a file the program wrote
  // itself would lose lines on the next step.
  if (check_cues(cues)) {
    const std::string written = tellvane::storage::format_srt(cues);
    check(tellvane::storage::parse_srt(written, BadTimePolicy::raise) == cues);
  }

  // The strict reader accepts exactly the files where nothing had to be skipped for its time.
  try {
    check(tellvane::storage::parse_srt(srt, BadTimePolicy::raise) == cues);
  } catch (const tellvane::Error& e) {
    check(e.kind() == tellvane::ErrorKind::invalid);
  }
  return 0;
}
