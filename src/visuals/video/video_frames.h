#pragma once

// Still frames of a video: every picture fitted into 1920 × 1080 on a dark letter-box, with a
// highlight or a subtitle drawn in when it has one, saved as JPEG for the concat list.

#include "visuals/video/text_overlay.h"

#include <filesystem>
#include <string>
#include <vector>

namespace tellvane::visuals {

namespace fs = std::filesystem;

inline constexpr int VIDEO_WIDTH = 1920;
inline constexpr int VIDEO_HEIGHT = 1080;
inline constexpr int FRAME_JPEG_QUALITY = 92;
inline constexpr int MAX_FRAME_WORKERS = 8;

// The image fitted into the video frame: scaled bicubically by the smaller of the two ratios and
// centred on RGB (20, 20, 25); an image of exactly the frame size is taken as it is. Throws
// tellvane::Error "无法读取图片 …" when the file cannot be decoded.
RgbFrame load_fitted_frame(const fs::path& image);

// Throws tellvane::Error when the file cannot be written.
void save_frame_jpeg(const RgbFrame& frame, const fs::path& output);

struct FrameTask {
  fs::path source;
  fs::path output;
  std::string highlight; // drawn with the highlight style when not empty
  std::string subtitle;  // drawn with the subtitle style when not empty
};

// Each font is needed only when a task draws text of its kind.
struct FrameFonts {
  const Font* highlight = nullptr;
  const Font* subtitle = nullptr;
};

// Makes every frame with `workers` threads at most (one for a single task). The first failure
// is thrown after all workers stop.
void prepare_frames(const std::vector<FrameTask>& tasks, int workers, const FrameFonts& fonts);

} // namespace tellvane::visuals
