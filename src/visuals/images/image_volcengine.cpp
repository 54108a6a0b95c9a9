/*
 * Sends one image-generation request to Ark and turns the answer into PNG bytes.
 * `ark_request_body` builds the JSON body, which always asks for base64 data and no watermark, and
 * optionally adds the web_search tool. `ark_generate_image` posts that body and sorts failures by
 * kind: HTTP errors, non-JSON answers and 200 answers without image data each become an
 * `ImageServiceError`, and undecodable base64 becomes a transient `Error`.
 * `is_ark_sensitive_refusal` then inspects such an error to see whether a content-safety check
 * caused it.
 */
#include "visuals/images/image_volcengine.h"

#include "storage/endpoints.h"
#include "support/codec.h"
#include "support/http_client.h"
#include "support/json_file.h"
#include "support/text.h"
#include "visuals/images/image_canvas.h"

#include <fmt/format.h>

namespace tellvane::visuals {

namespace {

// Image generation takes tens of seconds at these sizes; the short default of the other clients
// would give up on a picture that is being paid for.
constexpr double kArkTimeoutSeconds = 600.0;

// The service's own words for a failure: "code: message" from {"error": {...}}, else the body.
std::string service_error_text(const std::string& body) {
  // If there is no "error" key, the top-level object itself is searched for code and message. For
  // example, {"error":{"code":"X","message":"m"}} gives "X: m", and a code alone gives just "X".
  if (auto parsed = json_file::parse(body); parsed && parsed->is_object()) {
    const Json& error = parsed->contains("error") ? (*parsed)["error"] : *parsed;
    if (error.is_object()) {
      const std::string code = error.value("code", std::string());
      const std::string message = error.value("message", std::string());
      if (!code.empty() || !message.empty())
        return code.empty() ? message : (message.empty() ? code : code + ": " + message);
    }
    // Covers the {"error": "text"} shape; any other shape falls back to the raw body.
    if (error.is_string()) return error.get<std::string>();
  }
  // The fallback is capped at 500 code points, so a large HTML error page cannot flood the
  // message.
  return text::strip(text::cp_cut(body, 500));
}

} // namespace

std::string ark_request_body(const ArkImageRequest& request) {
  Json body = Json::object();
  body["model"] = request.model;
  body["prompt"] = request.prompt;
  body["size"] = request.size;
  body["response_format"] = "b64_json";
  body["watermark"] = false;
  if (request.web_search) body["tools"] = Json::array({Json{{"type", "web_search"}}});
  return json_file::dump(body, -1);
}

ArkImageResult ark_generate_image(const ArkImageRequest& request) {
  http::Request http_request;
  http_request.method = "POST";
  std::string base = endpoints::ark_base_url();
  // Trailing slashes are stripped so that a base ending in '/' does not produce a double slash
  // before "/images/generations".
  while (!base.empty() && base.back() == '/')
    base.pop_back();
  http_request.url = base + "/images/generations";
  http_request.headers = {{"Authorization", "Bearer " + request.api_key},
                          {"Content-Type", "application/json"}};
  http_request.body = ark_request_body(request);
  http_request.timeout_seconds = kArkTimeoutSeconds;

  const http::Response response = http::perform(http_request);
  if (response.status != 200) {
    // Only 429 and 5xx are treated as transient and worth retrying; every other non-200 status,
    // redirects included, counts as business.
    const ErrorKind kind = (response.status == 429 || response.status >= 500) ? ErrorKind::transient
                                                                              : ErrorKind::business;
    throw ImageServiceError(kind,
                            fmt::format("Ark 生图失败（HTTP {}）：{}", response.status,
                                        service_error_text(response.body)),
                            response.status, response.body);
  }
  const auto parsed = json_file::parse(response.body);
  // A 200 answer that is not JSON is treated as transient, like a damaged response.
  if (!parsed || !parsed->is_object())
    throw ImageServiceError(ErrorKind::transient, "Ark 生图返回的不是 JSON", 200, response.body);
  // A missing "data" key becomes a null Json, which then fails the array check below.
  const Json& data = parsed->contains("data") ? (*parsed)["data"] : Json();
  if (!data.is_array() || data.empty() || !data[0].is_object() || !data[0].contains("b64_json") ||
      !data[0]["b64_json"].is_string()) {
    // Ark reports some refusals inside a 200 answer.
    const std::string detail = parsed->contains("error") ? service_error_text(response.body)
                                                         : std::string("返回中没有图片数据");
    throw ImageServiceError(ErrorKind::business, "Ark 生图失败：" + detail, 200, response.body);
  }
  ArkImageResult result;
  auto png = codec::base64_decode(data[0]["b64_json"].get<std::string>());
  // A decode failure and an empty result are both reported as a plain transient `Error`, not as an
  // `ImageServiceError`.
  if (!png || png->empty())
    throw Error(ErrorKind::transient, "Ark 返回的图片数据不是有效的 Base64");
  // Ark's current models answer JPEG; the file is a .png, so it becomes one.
  result.png = as_png(*png);
  // `web_search_count` stays empty unless usage.tool_usage.web_search is an integer.
  if (parsed->contains("usage") && (*parsed)["usage"].is_object()) {
    const Json& usage = (*parsed)["usage"];
    if (usage.contains("tool_usage") && usage["tool_usage"].is_object() &&
        usage["tool_usage"].contains("web_search") &&
        usage["tool_usage"]["web_search"].is_number_integer())
      result.web_search_count = usage["tool_usage"]["web_search"].get<int>();
  }
  return result;
}

bool is_ark_sensitive_refusal(const ImageServiceError& error) {
  // Only status 400 can count as a refusal. After that, either the exact code name or "sensitive"
  // in any case, found in the body or the message, is enough.
  if (error.status() != 400) return false;
  const std::string haystack =
      std::to_string(error.status()) + " " + error.body() + " " + error.what();
  return haystack.find("InputTextSensitiveContentDetected") != std::string::npos ||
         text::ascii_lower(haystack).find("sensitive") != std::string::npos;
}

} // namespace tellvane::visuals
