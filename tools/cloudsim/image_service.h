#pragma once

// Volcengine Ark image generation ("/api/v3/images/generations", OpenAI-compatible): checks the
// request the way the service does, answers with a real PNG of the requested size that shows the
// prompt, refuses prompts on a small moderation list the way Ark's content safety does, and
// reports web search use when the request asks for it.
//
// Its own fault kind, beside the common ones:
//   image_error {"status": 400, "code": "...", "message": "...", "prompt_contains": "..."}
//               answer with an Ark error body; only for prompts containing the text when given,
//               so one scene of a parallel batch can be made to fail.

#include <string>
#include <utility>
#include <vector>

namespace cloudsim {

class Router;
struct SimContext;

inline constexpr const char* kArkImagesPath = "/api/v3/images/generations";
inline constexpr const char* kArkImagesService = "ark_images";

void register_image_services(Router& router, SimContext& sim);

std::vector<std::pair<std::string, std::string>> image_endpoint_lines(const SimContext& sim);

} // namespace cloudsim
