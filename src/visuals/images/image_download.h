#pragma once

// Pictures the GPT-Image-2 services leave at an address: fetched with up to three tries,
// retrying dropped connections and busy answers, each retry said on the console.

#include <functional>
#include <string>
#include <string_view>

namespace tellvane::visuals {

// 429 and the 5xx of a busy service: a later try may succeed.
bool is_busy_status(long status);

// Line breaks as spaces, so a service's message stays on its console line.
std::string one_line(std::string_view s);

struct ImageDownload {
  std::string_view failure_subject = {}; // "API易图片下载失败", "胜算云图片下载失败"
  std::string_view log_prefix = {};      // "    [apiyi] "
  // 胜算云 names the address after every line; API易 only after a busy answer.
  bool address_after_every_line = false;
  double timeout_seconds = 300.0;
  // The service's message in a failed answer.
  std::function<std::string(const std::string& body)> detail = {};
  std::function<void(int seconds)> pause = {};
};

inline constexpr int IMAGE_DOWNLOAD_TRIES = 3;

// The picture's bytes. Throws ImageServiceError (transient for a busy answer on the last try,
// else business) or passes the last connection failure on.
std::string download_image(const std::string& url, const ImageDownload& how);

} // namespace tellvane::visuals
