#pragma once

// A video encoded as consecutive pieces at once, one ffmpeg per core, joined afterwards without
// encoding again. A still video spends its time on per-frame work of one serial filter path, not
// in the encoder, so pieces side by side cut the wall time by about the number of cores.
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

// The ffmpeg video filter of one piece: the colour conversion once per picture, the subtitles
// drawn once per picture, then the frame rate. `cue_files` holds each cue's text file.
std::string piece_filter(const VideoPiece& piece, const std::vector<storage::SubtitleCue>& cues,
                         const std::string& font_path, const std::vector<std::string>& cue_files);

} // namespace tellvane::visuals
