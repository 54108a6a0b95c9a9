#pragma once

// API易 GPT-Image-2 ("/v1/images/generations"). The tiers "gpt-image-2-all" and
// "gpt-image-2-vip" answer with the address of a PNG to download ("/apiyi-files/…", its own
// service so that downloads can fail on their own); "gpt-image-2" answers inline in "b64_json".
// Prompts with a moderated word are refused with OpenAI's content-policy wording. GET
// "/v1/models" (service "apiyi_models") lists the three tiers; key_rejected answers its 401.
//
// Its own fault kinds, beside the common ones (each may carry "prompt_contains"):
//   apiyi_quota        {"status": 403}   the account's balance has run out
//   apiyi_reject_size  {}                the request carries "size" and the model refuses it

#include <string>
#include <utility>
#include <vector>

namespace cloudsim {

class Router;
struct SimContext;

inline constexpr const char* kApiyiBasePath = "/v1";
inline constexpr const char* kApiyiImagesService = "apiyi_images";
inline constexpr const char* kApiyiDownloadService = "apiyi_download";
inline constexpr const char* kApiyiModelsService = "apiyi_models";

void register_apiyi_service(Router& router, SimContext& sim);

} // namespace cloudsim
