#pragma once

// A video encoded as consecutive pieces at once, one ffmpeg per core, joined afterwards without
// encoding again. A still video's time goes to per-frame work, not to its few pictures: pieces
// side by side divide it by the cores, and holding each settled picture (held_frames.h) spares
// the encoder most of the frames.
//
// Every piece starts where one picture ends and the next begins, moved to the nearest frame
// boundary, so that each piece starts on a key frame of its own and the pieces' frames together
// are exactly the frames one run would make. Subtitles are drawn once per picture-and-subtitle
// piece of the concat list (enabled by the demuxer's frame number), before the frame rate
// multiplies the frames.

#include "storage/subtitle_file.h"
#include "visuals/video/video_timing.h"

#include <string>
#include <vector>

namespace tellvane::visuals {

struct VideoPiece {
  std::vector<FrameEntry> entries; // their durations add up to frames / FRAME_RATE
  double start = 0;                // seconds on the whole video's time line
  long long frames = 0;            // frames this piece holds
};

// Frames a video of `length` seconds holds at FRAME_RATE: every frame that starts before the end.
long long frame_count(double length);

// The entries (back to back from 0) split into at most `count` pieces of about equal length,
// holding `total_frames` frames together. Cuts fall only where one entry ends and the next
// begins and where both sides stay longer than a frame after the move to the frame boundary;
// fewer pieces come back when there are not enough such places.
std::vector<VideoPiece> split_into_pieces(const std::vector<FrameEntry>& entries, int count,
                                          long long total_frames);

// For each cue, the concat entries of `piece` (by index, as drawtext's frame number `n` counts
// them) that show it: the entries whose middle lies inside the cue. The extra frame the concat
// demuxer reads for the last entry counts with it. Cues that show on no entry get no range.
struct CueFrames {
  std::size_t cue = 0;
  long long first = 0;
  long long last = 0;
};
std::vector<CueFrames> cue_frames(const VideoPiece& piece,
                                  const std::vector<storage::SubtitleCue>& cues);

// x264's longest distance between key frames, which its default keeps to.
inline constexpr long long KEY_FRAME_INTERVAL = 250;

// A piece as the encoder is given it (see held_frames.h): each picture for at most
// `settle_frames` frames, the rest of its frames held. A picture is cut where a key frame falls
// (every KEY_FRAME_INTERVAL frames from the piece's start, where x264 places them), so that key
// frames are coded, not copied, and the video can be sought as the one run's can.
struct HeldPiece {
  std::vector<FrameEntry> entries;      // the encoder's input, each a whole number of frames
  std::vector<long long> shown;         // per input frame: the video's frames it stands for
  std::vector<long long> key_frames;    // input frames coded as key frames
  std::vector<std::size_t> first_entry; // per entry of the piece, and one past: its first input

  long long input_frames() const { return static_cast<long long>(shown.size()); }
  // The video's frames done once the encoder has read `input` frames.
  long long frames_after(long long input) const;
};
HeldPiece hold_pictures(const VideoPiece& piece, long long settle_frames);

// The concat demuxer keeps a still's time to 1/25 s, which the video's frames at FRAME_RATE do
// not fall on. So the encoder's input is laid out on a grid of that step, where every entry
// makes exactly its frames, and the filter then puts the frames one after another on the video's
// own grid (piece_filter).
inline constexpr int INPUT_FRAME_RATE = 25;

// The concat list of a held piece: each input frame 1/INPUT_FRAME_RATE s long.
std::string held_concat_list_text(const HeldPiece& held);

// The ffmpeg video filter of one piece: the colour conversion once per picture, the subtitles
// drawn once per picture, then the input frames made and put on the video's frame grid.
// `cue_files` holds each cue's text file.
std::string piece_filter(const VideoPiece& piece, const HeldPiece& held,
                         const std::vector<storage::SubtitleCue>& cues,
                         const std::string& font_path, const std::vector<std::string>& cue_files);

} // namespace tellvane::visuals
