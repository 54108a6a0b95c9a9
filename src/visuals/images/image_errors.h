#pragma once

// Failures of image generation that the batch code must tell apart from an ordinary failed
// picture.

#include "support/error.h"

#include <string>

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

// The API易 account has no balance left: every further picture fails the same way until the
// user tops it up, so reports point at the console instead of at the prompts.
class ImageBalanceError : public Error {
public:
  explicit ImageBalanceError(const std::string& message) : Error(ErrorKind::business, message) {}
};

// Where an API易 user tops up the account.
inline constexpr const char* APIYI_CONSOLE_URL = "https://api.apiyi.com/account/recharge";

} // namespace tellvane::visuals
