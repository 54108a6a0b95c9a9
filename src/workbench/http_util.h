#pragma once

// What every route file shares: the one JSON error shape, JSON answers and request bodies.

#include "support/json_file.h"

#include <httplib.h>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace tellvane::workbench {

// Raised by route code; answered as {"detail": detail} with the status.
class HttpError : public std::runtime_error {
public:
  HttpError(int status, Json detail)
      : std::runtime_error(detail.is_string() ? detail.get<std::string>() : detail.dump()),
        status_(status), detail_(std::move(detail)) {}
  int status() const { return status_; }
  const Json& detail() const { return detail_; }

private:
  int status_;
  Json detail_;
};

// The standard reason phrase of a status ("Not Found").
std::string reason_phrase(int status);

void send_json(httplib::Response& res, int status, const Json& body);
void send_error(httplib::Response& res, int status, const Json& detail);

// The request body as a JSON object; an unreadable body or another JSON type is answered 422
// with a list of field errors under "detail", the way API clients expect validation errors.
Json json_body(const std::string& body);

// Largest JSON request body the workbench reads; settings, scripts and briefs stay far below.
inline constexpr std::size_t JSON_BODY_LIMIT = 2 * 1024 * 1024;

// Nothing when the request's body may be read; otherwise the status and detail to answer before
// a byte of it is read: 413 when the declared length exceeds `limit`, 411 for a body sent without
// a length (chunked), whose size could only be learnt by reading it all, 400 for a length that
// is not a number.
std::optional<std::pair<int, std::string>> refuse_body(const httplib::Request& req,
                                                       std::size_t limit);

} // namespace tellvane::workbench
