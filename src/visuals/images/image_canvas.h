#pragma once

// What the two GPT-Image-2 services share: they are asked for small native sizes, answer in
// whatever shape the model produced, and the program fits that onto a canvas of the asked size
// so that every picture of a video has the same frame.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tellvane::visuals {

enum class AspectRatio { wide, landscape, portrait }; // 16:9, 4:3, 3:4

// "2560x1440" → {2560, 1440}; nothing for anything that is not two positive whole numbers.
std::optional<std::pair<int, int>> parse_image_size(std::string_view size);

// The ratio a target size asks for: within 0.02 of 16/9, 4/3 or 3/4, else wide when wider than
// tall and portrait otherwise. An unreadable size counts as wide.
AspectRatio aspect_ratio_of(std::string_view target_size);

// The encoded image (PNG, JPEG, WebP …) as PNG: unchanged when it is PNG already. Throws
// tellvane::Error (business) when the bytes are not an image.
std::string as_png(std::string_view encoded);

// Scales the encoded image (PNG, JPEG, WebP …) to fit inside width × height without cropping,
// with Lanczos resampling, centres it on a canvas filled with the average colour of its four
// corners and returns the canvas as PNG. Throws tellvane::Error (business) when the bytes are
// not an image: the picture was paid for, so it is not silently generated again.
std::string fit_onto_canvas(std::string_view encoded, int width, int height);

} // namespace tellvane::visuals
