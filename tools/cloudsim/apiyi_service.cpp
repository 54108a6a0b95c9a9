/*
 * Simulates the image-generation service with three routes: generation, a model list, and image
 * download. A generation request is checked in order for a bearer key, a JSON body, a known model
 * and a prompt. Injected faults and the moderated-word list come next, and then the image is drawn
 * from the prompt. The inline tier returns the PNG as Base64. The other tiers store it in a file
 * table and answer with a download address. That table is created once at registration and shared
 * through a shared pointer by the generation and download handlers, which guard it with its own
 * mutex.
 */
#include "cloudsim/apiyi_service.h"

#include "cloudsim/image_service.h"
#include "cloudsim/server.h"
#include "cloudsim/sim_context.h"
#include "support/codec.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

namespace cloudsim {

namespace {

// Membership in this array is the only model check in generate, so any other model name gets
// model_not_found. The model list also returns the tiers in this order.
constexpr std::string_view kModels[] = {"gpt-image-2-all", "gpt-image-2-vip", "gpt-image-2"};

// The service's error shape (the OpenAI one).
HttpReply apiyi_error(int status, const std::string& code, const std::string& message) {
  return HttpReply::json(status, Json{{"error", Json{{"message", message},
                                                     {"type", "invalid_request_error"},
                                                     {"code", code}}}});
}

// Images waiting to be downloaded, by file name.
struct Files {
  std::mutex mutex;
  int next = 1;
  std::map<std::string, std::string> png;
};

HttpReply generate(SimContext& sim, Files& files, const HttpRequest& request, int id) {
  const std::string auth = request.header("Authorization");
  // "Bearer " is 7 characters, so the size test refuses a header that is only the prefix. Any
  // non-empty key passes, because this handler compares it against no list.
  if (auth.rfind("Bearer ", 0) != 0 || auth.size() <= 7)
    return apiyi_error(401, "invalid_api_key", "无效的令牌 (request id: sim)");
  const Json body = Json::parse(request.body, nullptr, false);
  if (!body.is_object()) return apiyi_error(400, "invalid_request", "the body is not JSON");
  const std::string model = body.value("model", std::string());
  const std::string prompt = body.value("prompt", std::string());
  if (std::find(std::begin(kModels), std::end(kModels), model) == std::end(kModels))
    return apiyi_error(400, "model_not_found", "model " + model + " is not available");
  if (prompt.empty()) return apiyi_error(400, "invalid_request", "prompt is required");
  const bool inline_answer = model == "gpt-image-2";

  // A fault with prompt_contains applies only to prompts containing that text. With no needle
  // (empty), it matches every prompt.
  auto matches = [&](const Fault& f) {
    const std::string needle = f.string_param("prompt_contains", "");
    return needle.empty() || prompt.find(needle) != std::string::npos;
  };
  // The quota fault is checked before size rejection and moderation, so it wins over both. Its
  // status defaults to 403.
  if (auto fault = sim.faults.take(kApiyiImagesService, {"apiyi_quota"}, matches)) {
    sim.recorder.note(id, "outcome", "quota");
    return apiyi_error(fault->int_param("status", 403), "insufficient_user_quota",
                       "user quota is not enough, remaining quota: ＄0.000000 (request id: "
                       "sim)");
  }
  // The size-rejection fault is consulted only when the body carries "size", so a request without
  // size never meets it.
  if (body.contains("size"))
    if (sim.faults.take(kApiyiImagesService, {"apiyi_reject_size"}, matches)) {
      sim.recorder.note(id, "outcome", "size_rejected");
      return apiyi_error(400, "invalid_request", "Unsupported parameter: size");
    }
  // Moderation runs after both faults, so a quota or size fault answers a moderated prompt first.
  for (std::string_view word : kModeratedWords)
    if (prompt.find(word) != std::string::npos) {
      sim.recorder.note(id, "outcome", "moderated");
      return apiyi_error(400, "content_policy_violation",
                         "Your request was rejected as a result of our safety system.");
    }

  // Without a size the all-round tier draws a square, as the model does by default.
  int width = 1024, height = 1024;
  // parse_image_size fills width and height on success. When "size" is absent, the 1024×1024
  // defaults stay.
  if (body.contains("size") && !parse_image_size(body.value("size", std::string()), width, height))
    return apiyi_error(400, "invalid_request", "Invalid size: " + body["size"].dump());
  // Only the inline tier may leave response_format out. The two download tiers require exactly
  // "url", so a missing field is refused too.
  if (!inline_answer && body.value("response_format", std::string()) != "url")
    return apiyi_error(400, "invalid_request", "response_format must be url for " + model);

  const std::string png = render_prompt_png(prompt, width, height);
  Json item;
  if (inline_answer) {
    item = {{"b64_json", tellvane::codec::base64_encode(png)}};
  } else {
    // One lock covers both the counter increment and the insertion, so two concurrent generations
    // cannot receive the same file name.
    std::lock_guard lock(files.mutex);
    const std::string name = "img-" + std::to_string(files.next++) + ".png";
    files.png[name] = png;
    // The address uses the simulator's own base, so the client downloads through the separate
    // download route and its own service.
    item = {{"url", sim.http_base() + "/apiyi-files/" + name}};
  }
  sim.recorder.note(id, "outcome", "image");
  return HttpReply::json(
      200, Json{{"created", static_cast<long long>(now_seconds())}, {"data", Json::array({item})}});
}

// The OpenAI-compatible model list, which the service answers for any key it takes.
HttpReply models(SimContext& sim, const HttpRequest& request) {
  const std::string auth = request.header("Authorization");
  // Unlike generate, this handler also applies the key_rejected fault, through rejects_key on the
  // models service.
  if (auth.rfind("Bearer ", 0) != 0 || auth.size() <= 7 ||
      sim.faults.rejects_key(kApiyiModelsService, auth))
    return apiyi_error(401, "invalid_api_key", "无效的令牌 (request id: sim)");
  Json data = Json::array();
  for (std::string_view model : kModels)
    data.push_back(Json{{"id", model}, {"object", "model"}, {"owned_by", "openai"}});
  return HttpReply::json(200, Json{{"object", "list"}, {"data", data}});
}

} // namespace

void register_apiyi_service(Router& router, SimContext& sim) {
  // The shared pointer keeps the table alive inside both lambdas after registration returns.
  auto files = std::make_shared<Files>();
  router.http("POST", std::string(kApiyiBasePath) + "/images/generations", kApiyiImagesService,
              [&sim, files](const HttpRequest& request, int id) {
                // The time of the answer, against the request's own time, shows which
                // generations were on the service at once: the proof of the client's limit.
                HttpReply reply = generate(sim, *files, request, id);
                // The stamp is added after every reply, errors included, so overlapping request
                // and reply times can be compared across all generations.
                sim.recorder.note(id, "replied_at", now_seconds());
                return reply;
              });
  router.http("GET", std::string(kApiyiBasePath) + "/models", kApiyiModelsService,
              [&sim](const HttpRequest& request, int) { return models(sim, request); });
  router.http("GET", "/apiyi-files/*", kApiyiDownloadService,
              [files](const HttpRequest& request, int) {
                // The name is everything after the last slash, so /apiyi-files/img-3.png looks up
                // img-3.png. An unknown name gets 404.
                const std::string name = request.path.substr(request.path.rfind('/') + 1);
                std::lock_guard lock(files->mutex);
                const auto found = files->png.find(name);
                if (found == files->png.end())
                  return HttpReply::json(404, Json{{"error", "no such file"}});
                HttpReply reply;
                reply.content_type = "image/png";
                reply.body = found->second;
                return reply;
              });
}

} // namespace cloudsim
