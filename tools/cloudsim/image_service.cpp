/*
 * Simulates the Ark image generation endpoint and draws the images it returns with libvips. The
 * handler checks, in this order, the authorization, the JSON body, the model, prompt, size and
 * response format. It then consults the fault book for image_error, then the moderation word list.
 * Only after that does it render a JPEG of the requested size and wrap it, base64-encoded, in an
 * Ark-style answer. Every reply passes through a helper that notes its time in the recorder, and a
 * shared counter records how many requests were inside the handler at once.
 */
#include "cloudsim/image_service.h"

#include "cloudsim/apiyi_service.h"
#include "cloudsim/server.h"
#include "cloudsim/sim_context.h"
#include "cloudsim/ssy_service.h"
#include "support/codec.h"
#include "support/text.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vips/vips.h>

namespace cloudsim {

namespace {

// Side limits enforced by parse_image_size; both 256x256 and 4096x4096 are accepted.
constexpr int kMaxSide = 4096;
constexpr int kMinSide = 256;

// Deleter for ImagePtr, so each VipsImage reference is dropped when its owner leaves scope,
// including on the throwing paths of render_prompt.
struct VipsUnref {
  void operator()(VipsImage* image) const noexcept {
    if (image) g_object_unref(image);
  }
};
using ImagePtr = std::unique_ptr<VipsImage, VipsUnref>;

// Initialises libvips once per process, however many requests render at once, and sets the
// operation cache to zero entries so nothing is kept between requests.
void ensure_vips() {
  static std::once_flag once;
  std::call_once(once, [] {
    vips_init("cloudsim");
    vips_cache_set_max(0);
  });
}

// Takes libvips' accumulated error text and empties the buffer, so the message of a later failure
// does not carry this one's.
std::string vips_failure() {
  std::string message = vips_error_buffer();
  vips_error_clear();
  return message;
}

// The error body shape of every refusal of the Ark handler: param is always empty and type is
// always BadRequest, even for the 401.
HttpReply ark_error(int status, const std::string& code, const std::string& message) {
  return HttpReply::json(
      status,
      Json{{"error",
            Json{{"code", code}, {"message", message}, {"param", ""}, {"type", "BadRequest"}}}});
}

} // namespace

// A flat colour chosen by the prompt, with the prompt written on it when text rendering works
// on this machine. PNG at the lowest compression: the bytes only have to be a real image.
std::string render_prompt_png(const std::string& prompt, int width, int height) {
  return render_prompt(prompt, width, height, ImageFormat::png);
}

std::string render_prompt(const std::string& prompt, int width, int height, ImageFormat format) {
  ensure_vips();
  // The colour comes from three 7-bit slices of the prompt's std::hash, each offset by 40. Every
  // channel therefore lies between 40 and 167, and the same prompt gets the same colour within a
  // run.
  const std::size_t h = std::hash<std::string>{}(prompt);
  double colour[3] = {static_cast<double>(40 + (h & 0x7f)),
                      static_cast<double>(40 + ((h >> 8) & 0x7f)),
                      static_cast<double>(40 + ((h >> 16) & 0x7f))};
  VipsImage* black = nullptr;
  // libvips calls return nonzero on failure and leave their message in the error buffer.
  if (vips_black(&black, width, height, "bands", 3, nullptr))
    throw std::runtime_error(vips_failure());
  ImagePtr base(black);
  VipsImage* tinted = nullptr;
  double ones[3] = {1, 1, 1};
  // vips_linear computes pixel × 1 + colour per band and casts to uchar, which turns the black
  // base into a flat tint.
  if (vips_linear(base.get(), &tinted, ones, colour, 3, "uchar", TRUE, nullptr))
    throw std::runtime_error(vips_failure());
  ImagePtr image(tinted);

  // Only the first 600 bytes are drawn. The text is escaped because vips_text reads Pango markup.
  std::string shown = prompt.size() > 600 ? prompt.substr(0, 600) : prompt;
  VipsImage* label = nullptr;
  // The text box is 80% of the width, at a dpi that grows with the width and never drops below 72:
  // width 1024 gives 819 pixels at 85 dpi. If text rendering fails, the plain tint is returned and
  // the error is cleared.
  if (vips_text(&label, tellvane::text::escape_html(shown).c_str(), "width", width * 8 / 10, "dpi",
                std::max(72, width / 12), "font", "Noto Sans CJK SC", nullptr) == 0) {
    ImagePtr text(label);
    VipsImage* drawn = nullptr;
    double white[1] = {255};
    // Copy so that drawing does not touch the shared black image.
    if (VipsImage* copy = vips_image_copy_memory(image.get())) {
      ImagePtr canvas(copy);
      const int x = width / 10;
      const int y = height / 10;
      // The label is placed a tenth of each side in from the top-left, and only if it fits
      // vertically; otherwise the undrawn tint is kept.
      if (vips_image_get_height(text.get()) + y <= height &&
          vips_draw_mask(canvas.get(), white, 1, text.get(), x, y, nullptr) == 0) {
        // Ownership of the drawn copy moves from canvas to image, and the reset releases the plain
        // tint.
        drawn = canvas.release();
        image.reset(drawn);
      } else {
        vips_error_clear();
      }
    } else {
      vips_error_clear();
    }
  } else {
    vips_error_clear();
  }

  void* buffer = nullptr;
  size_t length = 0;
  // JPEG at quality 90 when asked for; otherwise PNG at compression 1.
  const int failed =
      format == ImageFormat::jpeg
          ? vips_jpegsave_buffer(image.get(), &buffer, &length, "Q", 90, nullptr)
          : vips_pngsave_buffer(image.get(), &buffer, &length, "compression", 1, nullptr);
  if (failed) throw std::runtime_error(vips_failure());
  std::string encoded(static_cast<const char*>(buffer), length);
  // The buffer comes from libvips and is freed with g_free once its bytes have been copied into
  // the string.
  g_free(buffer);
  return encoded;
}

// Each side must be consumed whole by std::stoi. "1024x768" gives 1024 and 768, while "1024x768px"
// fails the second length check. stoi errors on an empty or overlong side become false. width and
// height may already be written when false is returned.
bool parse_image_size(const std::string& size, int& width, int& height) {
  const auto x = size.find('x');
  if (x == std::string::npos) return false;
  try {
    std::size_t used = 0;
    width = std::stoi(size.substr(0, x), &used);
    if (used != x) return false;
    height = std::stoi(size.substr(x + 1), &used);
    if (used != size.size() - x - 1) return false;
  } catch (const std::exception&) {
    return false;
  }
  return width >= kMinSide && height >= kMinSide && width <= kMaxSide && height <= kMaxSide;
}

void register_image_services(Router& router, SimContext& sim) {
  // Held by shared_ptr so that every copy of the handler counts into the same number.
  auto in_flight = std::make_shared<std::atomic<int>>(0);
  router.http("POST", kArkImagesPath, kArkImagesService,
              [&sim, in_flight](const HttpRequest& request, int id) {
                // How many requests the handler serves at this moment: the proof that a client
                // really works in parallel.
                const int concurrent = ++*in_flight;
                // Decrements on every way out of the handler, including an exception thrown by
                // rendering.
                struct Leave {
                  std::atomic<int>& n;
                  ~Leave() { --n; }
                } leave{*in_flight};
                sim.recorder.note(id, "concurrent", concurrent);
                // Each return goes through this helper, so replied_at is noted for refusals and
                // images alike.
                auto reply = [&](HttpReply r) {
                  sim.recorder.note(id, "replied_at", now_seconds());
                  return r;
                };

                const std::string auth = request.header("Authorization");
                // Only the presence of a non-empty bearer token is checked; no particular key is
                // required.
                if (auth.rfind("Bearer ", 0) != 0 || auth.size() <= 7)
                  return reply(ark_error(401, "AuthenticationError",
                                         "the API key in the request is missing or invalid"));
                // Parsing with exceptions off yields a discarded value, not an object, for a body
                // that is not JSON.
                const Json body = Json::parse(request.body, nullptr, false);
                if (!body.is_object())
                  return reply(ark_error(400, "InvalidParameter", "the body is not JSON"));
                const std::string model = body.value("model", std::string());
                const std::string prompt = body.value("prompt", std::string());
                const std::string size = body.value("size", std::string());
                if (model.empty())
                  return reply(ark_error(400, "MissingParameter", "model is required"));
                if (prompt.empty())
                  return reply(ark_error(400, "MissingParameter", "prompt is required"));
                int width = 0, height = 0;
                if (!parse_image_size(size, width, height))
                  return reply(ark_error(400, "InvalidParameter", "size is invalid: " + size));
                // A missing response_format counts as "url" and is refused.
                if (body.value("response_format", std::string("url")) != "b64_json")
                  return reply(ark_error(400, "InvalidParameter",
                                         "this simulator only answers response_format b64_json"));

                // An image_error fault with prompt_contains applies only to prompts containing
                // that text. Requests in the same batch that lack the text leave the fault
                // waiting.
                if (auto fault =
                        sim.faults.take(kArkImagesService, {"image_error"}, [&](const Fault& f) {
                          const std::string needle = f.string_param("prompt_contains", "");
                          return needle.empty() || prompt.find(needle) != std::string::npos;
                        })) {
                  sim.recorder.note(id, "outcome", "image_error");
                  return reply(ark_error(fault->int_param("status", 400),
                                         fault->string_param("code", "InternalServiceError"),
                                         fault->string_param("message", "injected failure")));
                }
                // Moderation runs after faults, so an injected error takes precedence over a
                // refusal for moderated words.
                for (std::string_view word : kModeratedWords)
                  if (prompt.find(word) != std::string::npos) {
                    sim.recorder.note(id, "outcome", "moderated");
                    return reply(
                        ark_error(400, "InputTextSensitiveContentDetected",
                                  "The request failed because the input text may contain sensitive "
                                  "information."));
                  }

                // Ark's current models answer JPEG, whatever the file will be called.
                const std::string jpeg = render_prompt(prompt, width, height, ImageFormat::jpeg);
                Json answer = {
                    {"model", model},
                    {"created", static_cast<long long>(now_seconds())},
                    {"data", Json::array({Json{{"b64_json", tellvane::codec::base64_encode(jpeg)},
                                               {"size", size}}})}};
                // output_tokens is the pixel count divided by 256: 1024x1024 reports 4096.
                Json usage = {{"generated_images", 1}, {"output_tokens", width * height / 256}};
                // tool_usage is added once if any tool has type web_search, however many such
                // tools are listed.
                if (body.contains("tools") && body["tools"].is_array())
                  for (const auto& tool : body["tools"])
                    if (tool.is_object() && tool.value("type", std::string()) == "web_search")
                      usage["tool_usage"] = Json{{"web_search", 1}};
                answer["usage"] = usage;
                sim.recorder.note(id, "outcome", "image");
                return reply(HttpReply::json(200, answer));
              });
  // The two other image services register on the same router and context.
  register_apiyi_service(router, sim);
  register_ssy_service(router, sim);
}

// Printed by main as NAME=value lines.
std::vector<std::pair<std::string, std::string>> image_endpoint_lines(const SimContext& sim) {
  return {{"ARK_BASE_URL", sim.http_base() + "/api/v3"},
          {"APIYI_BASE_URL", sim.http_base() + kApiyiBasePath},
          {"SSY_BASE_URL", sim.http_base() + kSsyBasePath}};
}

} // namespace cloudsim
