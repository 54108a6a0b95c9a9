/*
 * Helpers that every route shares for HTTP. They map an error kind to a status and a reason
 * phrase, and write JSON answers in the {"detail": …} error shape. They also turn a request body
 * into a JSON object, or a 422 list of field errors. For a streamed body, refuse_body decides
 * before any byte is read, and discard_body drains what was refused so the connection stays
 * usable.
 */
#include "workbench/http_util.h"

#include "support/json_file.h"

#include <charconv>

namespace tellvane::workbench {

std::string reason_phrase(int status) {
  switch (status) {
  case 400:
    return "Bad Request";
  case 401:
    return "Unauthorized";
  case 403:
    return "Forbidden";
  case 404:
    return "Not Found";
  case 405:
    return "Method Not Allowed";
  case 409:
    return "Conflict";
  case 411:
    return "Length Required";
  case 413:
    return "Payload Too Large";
  case 415:
    return "Unsupported Media Type";
  case 416:
    return "Range Not Satisfiable";
  case 422:
    return "Unprocessable Entity";
  case 499:
    return "Client Closed Request";
  case 500:
    return "Internal Server Error";
  case 502:
    return "Bad Gateway";
  case 503:
    return "Service Unavailable";
  default:
    // A status not listed falls back by its class. An unlisted 5xx such as 504 reads "Internal
    // Server Error"; anything else, such as 418 or even 200, reads "Bad Request".
    return status >= 500 ? "Internal Server Error" : "Bad Request";
  }
}

int http_status(ErrorKind kind) {
  switch (kind) {
  case ErrorKind::invalid:
    return 400;
  case ErrorKind::unauthorized:
    return 401;
  case ErrorKind::forbidden:
    return 403;
  case ErrorKind::not_found:
    return 404;
  case ErrorKind::conflict:
  // conflict and busy share 409, and three kinds map to 502, so a status alone does not tell the
  // kind back.
  case ErrorKind::busy:
    return 409;
  case ErrorKind::length_required:
    return 411;
  case ErrorKind::too_large:
    return 413;
  case ErrorKind::validation:
    return 422;
  case ErrorKind::cancelled:
    return 499;
  case ErrorKind::business:
  case ErrorKind::transient:
  case ErrorKind::budget:
    return 502;
  case ErrorKind::unavailable:
    return 503;
  case ErrorKind::stopped:
  case ErrorKind::internal:
    return 500;
  }
  // Reached only by a value outside the enumerators, which then answers 500.
  return 500;
}

void send_json(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(json_file::dump(body, -1), "application/json");
}

void send_error(httplib::Response& res, int status, const Json& detail) {
  send_json(res, status, Json{{"detail", detail}});
}

Json json_body(const std::string& body) {
  auto parsed = json_file::parse(body);
  // A body that parses but is not an object, such as [1,2], gets type model_attributes_type. One
  // that does not parse gets json_invalid. Both point at loc ["body"], and the validation kind
  // answers 422.
  if (!parsed || !parsed->is_object())
    throw HttpError(
        ErrorKind::validation,
        Json::array({Json{{"type", parsed ? "model_attributes_type" : "json_invalid"},
                          {"loc", Json::array({"body"})},
                          {"msg", parsed ? "Input should be a valid dictionary or object"
                                         : "JSON decode error"}}}));
  return std::move(*parsed);
}

std::optional<HttpError> refuse_body(const httplib::Request& req, std::size_t limit) {
  // Checked before Content-Length, so a request that sends both headers is still refused as length
  // required.
  if (req.has_header("Transfer-Encoding"))
    return HttpError(ErrorKind::length_required, "request body needs a Content-Length");
  // With neither header there is no declared body to refuse.
  if (!req.has_header("Content-Length")) return std::nullopt;
  const std::string declared = req.get_header_value("Content-Length");
  std::uint64_t length = 0;
  auto [end, ec] = std::from_chars(declared.data(), declared.data() + declared.size(), length);
  // from_chars takes digits only, so a sign, spaces, "12abc" and a value past the range of uint64
  // are all invalid. Example: against JSON_BODY_LIMIT (2097152), "2097153" is refused as too
  // large.
  if (declared.empty() || ec != std::errc() || end != declared.data() + declared.size())
    return HttpError(ErrorKind::invalid, "invalid Content-Length");
  if (length > limit) return HttpError(ErrorKind::too_large, "request body too large");
  return std::nullopt;
}

void discard_body(const httplib::Request& req, const httplib::ContentReader& reader) {
  // Only a body with a declared length is drained; chunked ones were refused by refuse_body.
  if (!req.has_header("Content-Length")) return;
  // Returning true keeps the reader going until the whole body is consumed.
  auto drop = [](const char*, std::size_t) { return true; };
  if (req.is_multipart_form_data())
    reader([](const httplib::MultipartFormData&) { return true; }, drop);
  else
    reader(drop);
}

} // namespace tellvane::workbench
