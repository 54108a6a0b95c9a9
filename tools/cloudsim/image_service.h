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
#include <string_view>
#include <utility>
#include <vector>

namespace cloudsim {

class Router;
struct SimContext;

inline constexpr const char* kArkImagesPath = "/api/v3/images/generations";
inline constexpr const char* kArkImagesService = "ark_images";

// Registers Ark and the two GPT-Image-2 services (apiyi_service.h, ssy_service.h).
void register_image_services(Router& router, SimContext& sim);

// Words every simulated content safety refuses. The first two are on the client's clean-up
// list, so a cleaned prompt passes; the last is not, so a second refusal can be provoked.
inline constexpr std::string_view kModeratedWords[] = {"国旗", "赌场", "禁止出图"};

// A real PNG of that size in a colour chosen by the prompt, with the prompt written on it when
// text rendering works on this machine.
std::string render_prompt_png(const std::string& prompt, int width, int height);
enum class ImageFormat { png, jpeg };
std::string render_prompt(const std::string& prompt, int width, int height, ImageFormat format);

// "WxH" with both sides within what the simulated services accept.
bool parse_image_size(const std::string& size, int& width, int& height);

std::vector<std::pair<std::string, std::string>> image_endpoint_lines(const SimContext& sim);

} // namespace cloudsim
