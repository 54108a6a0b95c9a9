#pragma once

// What every route file shares: the one JSON error shape, JSON answers and request bodies.

#include "support/json_file.h"

#include <httplib.h>
#include <stdexcept>
#include <string>

namespace tellvane::workbench {

// Raised by route code; answered as {"detail": detail} with the status.
class HttpError : public std::runtime_error {
public:
  HttpError(int status, Json detail)
      : std::runtime_error(detail.is_string() ? detail.get<std::string>() : detail.dump()), status_(status),
        detail_(std::move(detail)) {}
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
Json json_body(const httplib::Request& req);

// A path parameter that must be an integer (404 otherwise, as for an unknown address).
std::int64_t int_param(const httplib::Request& req, std::size_t index);

} // namespace tellvane::workbench
