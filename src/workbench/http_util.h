#pragma once

// What every route file shares: the one JSON error shape, JSON answers and request bodies.

#include "support/error.h"
#include "support/json.h"

#include <httplib.h>
#include <optional>
#include <string>

namespace tellvane::workbench {

// An error whose detail is written for the API's client: a message, or an object that carries
// a "code". Answered as {"detail": detail} with the status of its kind.
class HttpError : public Error {
public:
  HttpError(ErrorKind kind, Json detail)
      : Error(kind, detail.is_string() ? detail.get<std::string>() : detail.dump()),
        detail_(std::move(detail)) {}
  const Json& detail() const { return detail_; }

private:
  Json detail_;
};

// The one mapping from what went wrong to the status the workbench answers.
int http_status(ErrorKind kind);

// The standard reason phrase of a status ("Not Found").
std::string reason_phrase(int status);

void send_json(httplib::Response& res, int status, const Json& body);
void send_error(httplib::Response& res, int status, const Json& detail);

// The request body as a JSON object; an unreadable body or another JSON type is answered 422
// with a list of field errors under "detail", the way API clients expect validation errors.
Json json_body(const std::string& body);

// Largest JSON request body the workbench reads; settings, scripts and briefs stay far below.
inline constexpr std::size_t JSON_BODY_LIMIT = 2 * 1024 * 1024;
// Largest upload (all files of one request): room for a batch of photos or a long piece of
// music, while a runaway request cannot fill the disk.
inline constexpr std::size_t UPLOAD_BODY_LIMIT = std::size_t{512} * 1024 * 1024;

// Nothing when the request's body may be read; otherwise the error to answer before a byte of it
// is read: too large when the declared length exceeds `limit`, length required for a body sent
// without a length (chunked), whose size could only be learnt by reading it all, invalid for a
// length that is not a number.
std::optional<HttpError> refuse_body(const httplib::Request& req, std::size_t limit);

// Reads the rest of a streamed request body and drops it, so an early refusal leaves the
// connection usable for the browser's next request. The server library reads a multipart body
// only through the multipart callbacks and any other body only through the plain one.
void discard_body(const httplib::Request& req, const httplib::ContentReader& reader);

} // namespace tellvane::workbench
