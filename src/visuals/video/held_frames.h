#pragma once

// A still video's frames are, after the first few of each picture, copies of the frame before.
// x264 spends as long on such a copy as on any frame, only to write a slice that says "every
// macroblock skipped": a 1080p piece takes seconds for what is a few bytes per frame. So the
// encoder is given each picture only for as many frames as it takes to settle the picture's
// quality, and the rest of the picture's frames are written here as those same all-skip slices.
// Decoded, a skipped macroblock copies the one beneath it in the previous frame, so the picture
// stays exactly as the encoder left it.
//
// The encoder's stream must be the shape a still-image x264 "ultrafast" encode has: CAVLC, one
// reference frame, picture order from the frame number, progressive, every picture a reference.
// Anything else is refused (UnsupportedStream), and the caller encodes every frame instead.

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tellvane::visuals {

class UnsupportedStream : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// `coded`: an H.264 Annex B stream; `shown[k]`: how many frames its k-th picture is on screen
// (at least 1): the picture itself, then that many less one copies. Returns the Annex B stream
// of all the frames, the frame numbers following on from each IDR picture.
std::string expand_held_pictures(std::string_view coded, const std::vector<long long>& shown);

} // namespace tellvane::visuals
