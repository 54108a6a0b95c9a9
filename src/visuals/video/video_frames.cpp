/*
 * Turns each source picture into a 1920 × 1080 RGB frame through a libvips chain, draws its text
 * and writes it as JPEG, for many tasks over a pool of threads. load_fitted_frame takes the image
 * to 8-bit three-band sRGB (as_rgb), scales it by the smaller ratio, forces the exact fitted size
 * (exact_size) and centres it on the dark background; save_frame_jpeg hands those bytes back to
 * libvips; prepare_frames runs load, draw and save for each task. Each libvips failure along the
 * way ends in unreadable, which throws with libvips' pending error text.
 */
#include "visuals/video/video_frames.h"

#include "support/error.h"
#include "visuals/images/vips_image.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>

namespace tellvane::visuals {

namespace {

// Hands the image a libvips call just made to the owning VipsImagePtr; a null result stays
// testable, as load_fitted_frame checks after opening the file.
VipsImagePtr take(VipsImage* image) {
  return VipsImagePtr(image);
}

// Every step of the chain fails the same way: the source cannot be used.
[[noreturn]] void unreadable(const fs::path& image) {
  throw Error(ErrorKind::invalid, "无法读取图片 " + image.string() + ": " + take_vips_error());
}

// sRGB first, so greyscale and other colour spaces come out as colour bands; then bands past the
// third (alpha on an RGBA PNG, for one) are dropped and any wider sample format is cast to 8 bits,
// giving the three bytes per pixel RgbFrame holds.
VipsImagePtr as_rgb(VipsImagePtr image, const fs::path& source) {
  VipsImage* out = nullptr;
  if (vips_colourspace(image.get(), &out, VIPS_INTERPRETATION_sRGB, nullptr) != 0)
    unreadable(source);
  image = take(out);
  if (vips_image_get_bands(image.get()) > 3) {
    if (vips_extract_band(image.get(), &out, 0, "n", 3, nullptr) != 0) unreadable(source);
    image = take(out);
  }
  if (vips_image_get_format(image.get()) != VIPS_FORMAT_UCHAR) {
    if (vips_cast_uchar(image.get(), &out, nullptr) != 0) unreadable(source);
    image = take(out);
  }
  return image;
}

// Exactly width × height: resampling may land one pixel off the truncated target size.
VipsImagePtr exact_size(VipsImagePtr image, int width, int height, const fs::path& source) {
  const int w = vips_image_get_width(image.get());
  const int h = vips_image_get_height(image.get());
  if (w == width && h == height) return image;
  VipsImage* out = nullptr;
  // Embedding at 0, 0 into a window of the target size pads a pixel short by repeating the edge
  // and clips a pixel over, so 1921 × 1080 becomes 1920 × 1080.
  if (vips_embed(image.get(), &out, 0, 0, width, height, "extend", VIPS_EXTEND_COPY, nullptr) != 0)
    unreadable(source);
  return take(out);
}

} // namespace

RgbFrame load_fitted_frame(const fs::path& image_path) {
  ensure_vips();
  VipsImagePtr image = take(vips_image_new_from_file(image_path.string().c_str(), nullptr));
  if (!image) unreadable(image_path);
  image = as_rgb(std::move(image), image_path);

  const int width = vips_image_get_width(image.get());
  const int height = vips_image_get_height(image.get());
  if (width != VIDEO_WIDTH || height != VIDEO_HEIGHT) {
    // A 4000 × 3000 photo: ratios 0.48 and 0.36, so scale 0.36, fitted 1440 × 1080, placed 240
    // pixels from the left. std::max keeps a very thin image at least one pixel wide.
    const double scale = std::min(static_cast<double>(VIDEO_WIDTH) / width,
                                  static_cast<double>(VIDEO_HEIGHT) / height);
    const int fitted_w = std::max(1, static_cast<int>(width * scale));
    const int fitted_h = std::max(1, static_cast<int>(height * scale));
    VipsImage* out = nullptr;
    // Separate horizontal and vertical factors, each from the truncated size, aim the resize at
    // fitted_w × fitted_h on both axes.
    if (vips_resize(image.get(), &out, static_cast<double>(fitted_w) / width, "vscale",
                    static_cast<double>(fitted_h) / height, "kernel", VIPS_KERNEL_CUBIC,
                    nullptr) != 0)
      unreadable(image_path);
    image = exact_size(take(out), fitted_w, fitted_h, image_path);
    VipsArrayDouble* background = vips_array_double_newv(3, 20.0, 20.0, 25.0);
    const int result = vips_embed(
        image.get(), &out, (VIDEO_WIDTH - fitted_w) / 2, (VIDEO_HEIGHT - fitted_h) / 2, VIDEO_WIDTH,
        VIDEO_HEIGHT, "extend", VIPS_EXTEND_BACKGROUND, "background", background, nullptr);
    // The background array is released whether the embed worked or not; the result is checked only
    // after.
    vips_area_unref(VIPS_AREA(background));
    if (result != 0) unreadable(image_path);
    image = take(out);
  }

  // Writing to memory pulls every pixel through the decoder: a broken file fails here.
  std::size_t size = 0;
  void* pixels = vips_image_write_to_memory(image.get(), &size);
  if (!pixels) unreadable(image_path);
  RgbFrame frame;
  frame.width = VIDEO_WIDTH;
  frame.height = VIDEO_HEIGHT;
  frame.pixels.assign(static_cast<std::uint8_t*>(pixels),
                      static_cast<std::uint8_t*>(pixels) + size);
  // The libvips buffer is copied into frame.pixels and then freed with g_free, so the frame owns
  // its bytes.
  g_free(pixels);
  return frame;
}

void save_frame_jpeg(const RgbFrame& frame, const fs::path& output) {
  ensure_vips();
  // The image reads frame.pixels in place; frame outlives it, since the image is dropped when this
  // function returns.
  VipsImagePtr image = take(vips_image_new_from_memory(
      frame.pixels.data(), frame.pixels.size(), frame.width, frame.height, 3, VIPS_FORMAT_UCHAR));
  if (!image ||
      vips_jpegsave(image.get(), output.string().c_str(), "Q", FRAME_JPEG_QUALITY, nullptr) != 0)
    throw Error(ErrorKind::internal,
                "无法写入视频帧 " + output.string() + ": " + take_vips_error());
}

// A task with text but no font of that kind gets the picture without that text, with no error.
void prepare_frames(const std::vector<FrameTask>& tasks, int workers, const FrameFonts& fonts) {
  auto make = [&](const FrameTask& task) {
    RgbFrame frame = load_fitted_frame(task.source);
    if (!task.highlight.empty() && fonts.highlight)
      draw_highlight(frame, *fonts.highlight, task.highlight);
    if (!task.subtitle.empty() && fonts.subtitle)
      draw_subtitle(frame, *fonts.subtitle, task.subtitle);
    save_frame_jpeg(frame, task.output);
  };
  // The pool never exceeds the task count: workers 8 with 3 tasks gives 3 threads, workers 0 gives
  // 1, and no tasks gives 1, whose loop does nothing.
  const int pool = std::clamp(workers, 1, std::max<int>(1, static_cast<int>(tasks.size())));
  if (pool == 1) {
    for (const auto& task : tasks)
      make(task);
    return;
  }
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr first_error;
  std::mutex error_mutex;
  std::vector<std::jthread> threads;
  for (int i = 0; i < pool; ++i)
    threads.emplace_back([&] {
      // Each thread claims the next index by atomic increment, so every task is taken at most
      // once; after a failure no new task is started, but tasks already running finish.
      for (std::size_t k = next++; k < tasks.size() && !failed; k = next++) {
        try {
          make(tasks[k]);
        } catch (...) {
          std::lock_guard lock(error_mutex);
          if (!first_error) first_error = std::current_exception();
          failed = true;
        }
      }
    });
  // Clearing the jthreads joins them, which must happen before first_error is read and before the
  // locals the threads capture by reference go away.
  threads.clear();
  if (first_error) std::rethrow_exception(first_error);
}

} // namespace tellvane::visuals
