#pragma once

// API易 GPT-Image-2: three tiers the creator chooses in the settings. Two answer through the
// service's plain REST image endpoint with an address to download; the standard tier answers
// inline through the OpenAI-compatible image operation. Whatever comes back is fitted onto a
// canvas of the request size and saved as PNG.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace tellvane::visuals {

struct ApiyiTier {
  std::string_view model;
  std::string_view label;
  bool inline_answer; // the OpenAI-compatible operation, Base64 in the answer
  std::string_view wide, landscape, portrait;
};

// The tier of a model id; any id the service does not offer is the all-round tier.
const ApiyiTier& apiyi_tier(std::string_view model);

// The size asked of the service: the tier's 16:9 size for scenes, else the tier's size for the
// ratio of `target_size`.
std::string apiyi_request_size(std::string_view model, std::string_view purpose,
                               std::string_view target_size);

// Whether an error text says the account's balance has run out.
bool is_apiyi_quota_error(std::string_view text);

// Whether the service takes the key, by listing its models (OpenAI's GET /models, which costs
// nothing). Returns when it does; otherwise throws as a generation would (tellvane::Error, with
// the key, balance and refusal messages of generation), or http::TransportError.
void check_apiyi_key(const std::string& api_key, double timeout_seconds);

// How long one second of the retry waits lasts; tests shorten it.
struct ApiyiPacing {
  std::chrono::milliseconds second{1000};
};

// Generates with `model` (the setting's when empty) at `api_size`, writes the PNG and returns
// the path. Up to three attempts for transient failures, each retry drawn from the production
// retry budget; a balance, key or refusal failure ends at once with kind business (refusals and
// other answers of the service as ImageServiceError).
std::filesystem::path generate_image_apiyi(const std::string& prompt,
                                           const std::filesystem::path& output_path,
                                           std::string_view api_size, std::string_view model = {},
                                           const ApiyiPacing& pacing = {});

} // namespace tellvane::visuals
