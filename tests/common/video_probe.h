#pragma once

// Looking into a finished video: stream fields through ffprobe, and frames grabbed with ffmpeg.

#include "support/process.h"
#include "support/text.h"
#include "visuals/video/video_frames.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>

namespace tellvane::testing {

// The values of `entries` of one stream, one per line (e.g. "v:0", "stream=codec_name,width").
inline std::string probe_stream(const std::filesystem::path& video, const std::string& stream,
                                const std::string& entries) {
  auto result = run_capture({"ffprobe", "-v", "error", "-select_streams", stream, "-show_entries",
                             entries, "-of", "default=noprint_wrappers=1:nokey=1", video.string()},
                            std::chrono::seconds(30));
  return text::strip(result.out);
}

// The frame at `seconds`, written as a PNG in `folder` and read back.
inline visuals::RgbFrame grab_frame(const std::filesystem::path& video, double seconds,
                                    const std::filesystem::path& folder) {
  const std::filesystem::path png =
      folder / ("grab_" + std::to_string(static_cast<int>(seconds * 1000)) + ".png");
  auto result = run_capture({"ffmpeg", "-v", "error", "-y", "-ss", std::to_string(seconds), "-i",
                             video.string(), "-frames:v", "1", png.string()},
                            std::chrono::seconds(30));
  EXPECT_EQ(result.exit_code, 0) << result.err;
  return visuals::load_fitted_frame(png);
}

// Near-white pixels in the subtitle band: the lower fifth of the frame, middle half.
inline int white_pixels_in_subtitle_band(const visuals::RgbFrame& frame) {
  int count = 0;
  for (int y = frame.height * 4 / 5; y < frame.height; ++y)
    for (int x = frame.width / 4; x < frame.width * 3 / 4; ++x) {
      const visuals::Rgb p = frame.at(x, y);
      if (p.r >= 215 && p.g >= 215 && p.b >= 215) ++count;
    }
  return count;
}

} // namespace tellvane::testing
