/*
 * Prepares one video as pieces to encode side by side: split_into_pieces cuts the entries at frame
 * boundaries, hold_pictures turns each piece into the shorter input the encoder reads, and
 * held_concat_list_text and piece_filter write that input's concat list and filter. piece_filter
 * maps cue_frames' entry indices onto held entries through HeldPiece::first_entry, so it needs the
 * HeldPiece made from the same piece. frames_after turns an encoder's progress on held input back
 * into the video's frames.
 */
#include "visuals/video/video_pieces.h"

#include "production/media_tools.h"
#include "visuals/video/video_encoding.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fmt/format.h>
#include <limits>

namespace tellvane::visuals {

long long frame_count(double length) {
  // A hair below a whole frame is that frame: the lengths come from sums of rounded durations.
  return std::max(0LL, static_cast<long long>(std::ceil(length * FRAME_RATE - 1e-6)));
}

std::vector<VideoPiece> split_into_pieces(const std::vector<FrameEntry>& entries, int count,
                                          long long total_frames) {
  std::vector<double> ends; // ends[i]: where entry i ends
  double t = 0;
  for (const auto& entry : entries)
    ends.push_back(t += entry.seconds);
  const double total = t;
  const double frame = 1.0 / FRAME_RATE;

  // Cut after entry i at frame boundary `frame_index`.
  struct Cut {
    std::size_t after;
    long long frame_index;
  };
  std::vector<Cut> cuts;
  // One cut per target at j/count of the total time: among entry ends after the previous cut
  // (never the last entry's own end), the one nearest the target wins if, once moved to its frame
  // boundary f, both neighbouring entries stay longer than a frame, f lies strictly inside the
  // video and after the previous cut. With no such end the cut is skipped and fewer pieces result.
  for (int j = 1; j < count; ++j) {
    const double target = total * j / count;
    std::optional<Cut> best;
    double best_distance = std::numeric_limits<double>::max();
    for (std::size_t i = cuts.empty() ? 0 : cuts.back().after + 1; i + 1 < entries.size(); ++i) {
      const long long f = std::llround(ends[i] * FRAME_RATE);
      // Positive when the end is moved later: entry i gains that time and entry i + 1 loses it.
      const double moved = f * frame - ends[i];
      const bool keeps_frames = entries[i].seconds + moved > frame &&
                                entries[i + 1].seconds - moved > frame && f > 0 &&
                                f < total_frames && (cuts.empty() || f > cuts.back().frame_index);
      const double distance = std::fabs(ends[i] - target);
      if (keeps_frames && distance < best_distance) {
        best = Cut{i, f};
        best_distance = distance;
      }
    }
    if (best) cuts.push_back(*best);
  }

  std::vector<VideoPiece> pieces;
  std::size_t begin = 0;
  long long first_frame = 0;
  // The final piece takes the remaining entries and ends at total_frames; every earlier one ends
  // at its cut's frame.
  for (std::size_t c = 0; c <= cuts.size(); ++c) {
    const bool last = c == cuts.size();
    const std::size_t end = last ? entries.size() : cuts[c].after + 1;
    const long long end_frame = last ? total_frames : cuts[c].frame_index;
    VideoPiece piece;
    piece.start = static_cast<double>(first_frame) / FRAME_RATE;
    piece.frames = end_frame - first_frame;
    piece.entries.assign(entries.begin() + static_cast<long>(begin),
                         entries.begin() + static_cast<long>(end));
    // The piece's edges moved to frame boundaries: its first and last pictures give or take the
    // fraction of a frame.
    const double true_start = begin == 0 ? 0.0 : ends[begin - 1];
    // The first entry loses (or gains, when the boundary moved earlier) the shift of the piece's
    // start; the last entry of a non-final piece absorbs the shift of its end, so durations add up
    // to frames / FRAME_RATE.
    piece.entries.front().seconds -= piece.start - true_start;
    if (!last)
      piece.entries.back().seconds += static_cast<double>(end_frame) / FRAME_RATE - ends[end - 1];
    pieces.push_back(std::move(piece));
    begin = end;
    first_frame = end_frame;
  }
  return pieces;
}

// Entries from piece.start with 1 s each and a cue from 2.0 to 5.0 s: middles 0.5, 1.5, …, 5.5, so
// entries 2 to 4. The range runs from the first to the last matching entry.
std::vector<CueFrames> cue_frames(const VideoPiece& piece,
                                  const std::vector<storage::SubtitleCue>& cues) {
  std::vector<CueFrames> out;
  for (std::size_t k = 0; k < cues.size(); ++k) {
    std::optional<CueFrames> range;
    double t = piece.start;
    for (std::size_t n = 0; n < piece.entries.size(); ++n) {
      const double middle = t + piece.entries[n].seconds / 2.0;
      t += piece.entries[n].seconds;
      if (middle < cues[k].start_seconds() || middle >= cues[k].end_seconds()) continue;
      const auto index = static_cast<long long>(n);
      if (!range) range = CueFrames{k, index, index};
      range->last = index;
    }
    if (!range) continue;
    // Only when the cue reaches the piece's last entry does it cover the extra frame the demuxer
    // reads after it.
    if (range->last + 1 == static_cast<long long>(piece.entries.size())) ++range->last;
    out.push_back(*range);
  }
  return out;
}

long long HeldPiece::frames_after(long long input) const {
  long long frames = 0;
  // Input past the end counts as the whole piece; each call walks the input frames from the start.
  for (long long k = 0; k < std::min(input, input_frames()); ++k)
    frames += shown[static_cast<std::size_t>(k)];
  return frames;
}

// Each entry ends at its rounded time, clamped so it never goes back or past the piece; the last
// entry ends at piece.frames exactly. An entry that gets no frames makes no held entries, and its
// first_entry equals the next one's.
HeldPiece hold_pictures(const VideoPiece& piece, long long settle_frames) {
  HeldPiece held;
  long long done = 0; // the piece's frames given out so far
  double end_seconds = 0;
  for (std::size_t i = 0; i < piece.entries.size(); ++i) {
    const FrameEntry& entry = piece.entries[i];
    held.first_entry.push_back(held.entries.size());
    end_seconds += entry.seconds;
    const long long end =
        i + 1 == piece.entries.size()
            ? piece.frames
            : std::clamp(std::llround(end_seconds * FRAME_RATE), done, piece.frames);
    while (done < end) {
      // A run ends at the entry's end or the next KEY_FRAME_INTERVAL boundary. An entry over
      // frames 0 to 600 gives runs of 250, 250 and 100; with settle_frames 3 each becomes 3 input
      // frames, shown as 1, 1 and 248 (or 98), and key frames fall on inputs 0, 3 and 6.
      const long long run_end = std::min(end, (done / KEY_FRAME_INTERVAL + 1) * KEY_FRAME_INTERVAL);
      const long long run = run_end - done;
      const long long input = std::min(run, settle_frames);
      if (done % KEY_FRAME_INTERVAL == 0) held.key_frames.push_back(held.input_frames());
      held.entries.push_back(
          {entry.frame, static_cast<double>(input) / FRAME_RATE, entry.subtitle});
      for (long long k = 0; k < input; ++k)
        held.shown.push_back(k + 1 < input ? 1 : run - input + 1);
      done = run_end;
    }
  }
  // The sentinel lets piece_filter take first_entry[n + 1] - 1 as entry n's last held entry.
  held.first_entry.push_back(held.entries.size());
  return held;
}

std::string held_concat_list_text(const HeldPiece& held) {
  static_assert(100 % INPUT_FRAME_RATE == 0, "each input frame a whole number of hundredths");
  std::string out = "ffconcat version 1.0\n";
  for (const auto& entry : held.entries) {
    const long long hundredths =
        std::llround(entry.seconds * FRAME_RATE) * (100 / INPUT_FRAME_RATE);
    out += production::media::concat_list_line(entry.frame) +
           fmt::format("\nduration {}.{:02d}\n", hundredths / 100, hundredths % 100);
  }
  // The last still is listed once more without a duration so that the demuxer applies the one
  // before it.
  if (!held.entries.empty())
    out += production::media::concat_list_line(held.entries.back().frame) + "\n";
  return out;
}

std::string piece_filter(const VideoPiece& piece, const HeldPiece& held,
                         const std::vector<storage::SubtitleCue>& cues,
                         const std::string& font_path, const std::vector<std::string>& cue_files) {
  std::string filter = "format=yuv420p";
  const auto entries = static_cast<long long>(piece.entries.size());
  for (const auto& range : cue_frames(piece, cues)) {
    // The same cue over the encoder's input: the extra frame after the last entry stays extra.
    const auto first =
        static_cast<long long>(held.first_entry[static_cast<std::size_t>(range.first)]);
    const long long last =
        range.last == entries
            ? static_cast<long long>(held.entries.size())
            : static_cast<long long>(held.first_entry[static_cast<std::size_t>(range.last) + 1]) -
                  1;
    if (last < first) continue; // on pictures too short to make a frame
    filter += "," + drawtext_filter_for_frames(font_path, cue_files[range.cue], first, last);
  }
  // fps turns each held entry into its input frames, then settb and setpts=N place frame N at N /
  // FRAME_RATE, back to back on the video's grid.
  return filter + fmt::format(",fps={},settb=1/{:g},setpts=N", INPUT_FRAME_RATE, FRAME_RATE);
}

} // namespace tellvane::visuals
