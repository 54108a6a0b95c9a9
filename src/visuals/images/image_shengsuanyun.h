#pragma once

// 胜算云 GPT-Image-2 through its asynchronous task API: one submit starts a paid generation,
// the task is polled until it is done, and the picture is downloaded. The service bills by
// output tokens, so small native sizes are asked for, a submit is never repeated (its charge
// may already have been made), only the free steps (queries, the download) are retried, and an
// abnormal bill stops the whole production (ImageTokensTooHighError).

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace tellvane::visuals {

// "1536x864" for scenes; for other purposes the 16:9, 4:3 or 3:4 size of `target_size`'s ratio.
std::string ssy_request_size(std::string_view purpose, std::string_view target_size);

// "low" or "medium"; anything else is sent as "low".
std::string ssy_quality(std::string_view quality);

// How long the task is waited for and how the waits are spaced. Tests shorten them.
struct SsySchedule {
  std::chrono::milliseconds limit{900'000};
  std::chrono::milliseconds pause{5'000};
  std::chrono::milliseconds jitter{1'000}; // the pause varies uniformly by up to this much
  std::chrono::milliseconds second{1'000}; // one second of the download back-off
};

// Whether the service takes the key, by listing its models (GET {base}/models, which costs
// nothing). Returns when it does; otherwise throws ImageServiceError with the key and top-up
// messages of generation, or http::TransportError.
void check_ssy_key(const std::string& api_key, double timeout_seconds);

// Generates the picture, fits it onto a canvas of the request size, writes the PNG and returns
// the path. Throws ImageTokensTooHighError (kind budget) for an abnormal bill, ImageServiceError
// for the service's refusals and failures, tellvane::Error for the rest.
std::filesystem::path generate_image_ssy(const std::string& prompt,
                                         const std::filesystem::path& output_path,
                                         std::string_view quality, std::string_view target_size,
                                         std::string_view purpose = "scene",
                                         const SsySchedule& schedule = {});

} // namespace tellvane::visuals
