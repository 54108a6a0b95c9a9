#pragma once

// Failures of image generation that the batch code must tell apart from an ordinary failed
// picture.

#include "support/error.h"
#include "support/text.h"

#include <string>
#include <string_view>

namespace tellvane::visuals {

// A 胜算云 bill far above what one picture should cost: every further request would be billed the
// same way, so the whole run stops instead of skipping the picture.
class ImageTokensTooHighError : public Error {
public:
  explicit ImageTokensTooHighError(const std::string& message)
      : Error(ErrorKind::budget, message) {}
};

// An answer of an image service other than success. `status` is the HTTP status (0 when the
// service answered 200 with an unusable body); `body` is the service's error text.
class ImageServiceError : public Error {
public:
  ImageServiceError(ErrorKind kind, const std::string& message, long status, std::string body)
      : Error(kind, message), status_(status), body_(std::move(body)) {}
  long status() const noexcept { return status_; }
  const std::string& body() const noexcept { return body_; }

private:
  long status_;
  std::string body_;
};

} // namespace tellvane::visuals

namespace tellvane::visuals {

// Where an API易 user tops up the account.
inline constexpr const char* APIYI_CONSOLE_URL = "https://api.apiyi.com/account/recharge";

// Whether an image service's own words say that its content safety refused the prompt, the one
// failure a cleaned prompt can get past. The GPT-Image-2 services use OpenAI's wording.
inline bool is_content_refusal_text(std::string_view service_text) {
  const std::string lower = text::ascii_lower(service_text);
  for (std::string_view marker :
       {"content_policy_violation", "moderation_blocked", "safety system", "sensitive"})
    if (lower.find(marker) != std::string::npos) return true;
  return false;
}

} // namespace tellvane::visuals
