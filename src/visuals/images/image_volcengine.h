#pragma once

// Volcengine Ark image generation (Doubao Seedream) through its OpenAI-compatible
// "/images/generations" operation. One request per call: the caller decides about retries.

#include "visuals/images/image_errors.h"

#include <optional>
#include <string>

namespace tellvane::visuals {

struct ArkImageRequest {
  std::string api_key;
  std::string model;
  std::string prompt;
  std::string size; // "2560x1440"
  bool web_search = false;
};

struct ArkImageResult {
  std::string png;                     // the decoded image bytes, as sent
  std::optional<int> web_search_count; // "usage"."tool_usage"."web_search" when reported
};

// The JSON body sent for a request (kept separate so its fields can be checked on their own).
std::string ark_request_body(const ArkImageRequest& request);

// Sends the request to "{ARK_BASE_URL}/images/generations". Throws ImageServiceError for an
// HTTP failure or an answer without an image (business for 4xx, transient for 429 and 5xx),
// tellvane::Error of kind transient for a transport failure. The message carries the status
// and the service's error text, never the key.
ArkImageResult ark_generate_image(const ArkImageRequest& request);

// Whether Ark treats the failure as a content-safety refusal that a cleaned prompt may pass.
bool is_ark_sensitive_refusal(const ImageServiceError& error);

} // namespace tellvane::visuals
