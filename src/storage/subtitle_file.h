#pragma once

// The SRT subtitle file of a topic ("audio/subtitles.srt"): writing it from timed pieces and
// reading it back. Recognition writes it; the scene timeline and the video composer read it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tellvane::storage {

struct SubtitleCue {
  long long start_ms = 0;
  long long end_ms = 0;
  std::string text; // the block's text lines joined by line feeds, trimmed

  double start_seconds() const { return static_cast<double>(start_ms) / 1000.0; }
  double end_seconds() const { return static_cast<double>(end_ms) / 1000.0; }

  bool operator==(const SubtitleCue&) const = default;
};

// What reading does with a block whose time cannot be read.
enum class BadTimePolicy {
  skip,  // readers that can do without a cue (timeline, video)
  raise, // a file we wrote ourselves and must trust (tellvane::Error, kind invalid)
};

// "HH:MM:SS,mmm".
std::string format_srt_time(long long ms);
// Numbered blocks separated by one empty line; the text ends with the last cue's text line.
std::string format_srt(const std::vector<SubtitleCue>& cues);

// Blocks are split at empty lines; blank lines inside a block are ignored; a block needs at least
// three lines with "-->" in the second; each side of the arrow must begin with HH:MM:SS followed
// by "," or "." and three digits of milliseconds; blocks with empty text are skipped.
std::vector<SubtitleCue> parse_srt(std::string_view srt,
                                   BadTimePolicy policy = BadTimePolicy::skip);

// What is wrong with cues about to be saved, in the user's words, or nothing: each needs text,
// an end after its start, no overlap with the one before, and (when the audio's length in
// milliseconds is known) an end inside the audio.
std::optional<std::string> subtitle_problem(const std::vector<SubtitleCue>& cues,
                                            std::optional<long long> audio_ms);

// The cues of a file; none when it cannot be read.
std::vector<SubtitleCue> load_subtitle_cues(const std::filesystem::path& path);

} // namespace tellvane::storage
