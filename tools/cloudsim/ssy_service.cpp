#include "cloudsim/ssy_service.h"

#include "cloudsim/image_service.h"
#include "cloudsim/server.h"
#include "cloudsim/sim_context.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

namespace cloudsim {

namespace {

constexpr std::string_view kSizes[] = {"1536x864", "1024x768", "768x1024"};

struct Task {
  std::string id;
  std::string sid;
  std::string prompt;
  int width = 0, height = 0;
  std::string outcome = "success"; // success, never, failed
  std::string reason;
  Json usage;
  double cost = 0.021;
  int polls = 0;
  int pending_polls = 0; // queries answered QUEUED, then RUNNING, before the outcome
  std::string file;      // the PNG's name once drawn
};

struct Tasks {
  std::mutex mutex;
  int next = 1;
  std::map<std::string, Task> by_id;
  std::map<std::string, std::string> png;
};

HttpReply ssy_reply(int status, const Json& body, const std::string& sid) {
  HttpReply reply = HttpReply::json(status, body);
  reply.headers.emplace_back("x-ssyapi-request-id", sid);
  return reply;
}

HttpReply ssy_error(int status, const std::string& code, const std::string& message) {
  return ssy_reply(status, Json{{"code", code}, {"message", message}}, "sid-error");
}

bool authorised(const HttpRequest& request) {
  const std::string auth = request.header("Authorization");
  return auth.rfind("Bearer ", 0) == 0 && auth.size() > 7;
}

// The finished task as the service reports it; draws the picture the first time.
Json finished_task(SimContext& sim, Tasks& tasks, Task& task) {
  if (task.file.empty()) {
    task.file = task.id + ".png";
    tasks.png[task.file] = render_prompt_png(task.prompt, task.width, task.height);
  }
  return Json{
      {"request_id", task.id},
      {"status", "SUCCESS"},
      {"progress", "100%"},
      {"data", Json{{"image_urls", Json::array({sim.http_base() + "/ssy-files/" + task.file})}}},
      {"usage", task.usage},
      {"cost", task.cost}};
}

HttpReply submit(SimContext& sim, Tasks& tasks, const HttpRequest& request, int id) {
  if (!authorised(request)) return ssy_error(401, "unauthorized", "invalid api key");
  const Json body = Json::parse(request.body, nullptr, false);
  if (!body.is_object()) return ssy_error(400, "invalid_request", "the body is not JSON");
  if (body.value("model", std::string()) != "openai/gpt-image-2")
    return ssy_error(400, "model_not_found", "unknown model");
  const std::string prompt = body.value("prompt", std::string());
  const std::string size = body.value("size", std::string());
  const std::string quality = body.value("quality", std::string());
  if (prompt.empty()) return ssy_error(400, "invalid_request", "prompt is required");
  if (std::find(std::begin(kSizes), std::end(kSizes), size) == std::end(kSizes))
    return ssy_error(400, "invalid_request", "unsupported size " + size);
  if (quality != "low" && quality != "medium")
    return ssy_error(400, "invalid_request", "unsupported quality " + quality);

  std::lock_guard lock(tasks.mutex);
  Task task;
  task.id = "ssy-task-" + std::to_string(tasks.next);
  task.sid = "sid-" + std::to_string(tasks.next++);
  task.prompt = prompt;
  parse_image_size(size, task.width, task.height);
  task.usage = {{"input_tokens", 40}, {"output_tokens", quality == "low" ? 196 : 1056}};
  bool immediate = false;
  if (auto fault = sim.faults.take(kSsySubmitService, {"ssy_task"}, [&](const Fault& f) {
        const std::string needle = f.string_param("prompt_contains", "");
        return needle.empty() || prompt.find(needle) != std::string::npos;
      })) {
    const std::string outcome = fault->string_param("outcome", "success");
    immediate = outcome == "immediate";
    if (!immediate) task.outcome = outcome;
    task.reason = fault->string_param("reason", "upstream generation failed");
    task.pending_polls = fault->int_param("pending_polls", 0);
    if (fault->has("cost")) task.cost = fault->params["cost"].get<double>();
    for (const char* key : {"input_tokens", "output_tokens"})
      if (fault->has(key)) task.usage[key] = fault->params[key];
  }
  for (std::string_view word : kModeratedWords)
    if (prompt.find(word) != std::string::npos) {
      task.outcome = "failed";
      task.reason = "moderation_blocked: Your request was rejected by the safety system.";
    }
  task.usage["total_tokens"] =
      task.usage["input_tokens"].get<long long>() + task.usage["output_tokens"].get<long long>();
  sim.recorder.note(id, "task", task.id);
  sim.recorder.note(id, "request_id_header", task.sid);
  Json data = {{"request_id", task.id}, {"status", "QUEUED"}};
  if (immediate) data = finished_task(sim, tasks, task);
  const std::string sid = task.sid;
  tasks.by_id[task.id] = task;
  return ssy_reply(200, Json{{"code", "success"}, {"message", "ok"}, {"data", data}}, sid);
}

HttpReply query(SimContext& sim, Tasks& tasks, const HttpRequest& request, int id) {
  if (!authorised(request)) return ssy_error(401, "unauthorized", "invalid api key");
  const std::string task_id = request.path.substr(request.path.rfind('/') + 1);
  std::lock_guard lock(tasks.mutex);
  const auto found = tasks.by_id.find(task_id);
  if (found == tasks.by_id.end()) return ssy_error(404, "not_found", "task not found");
  Task& task = found->second;
  ++task.polls;
  Json data;
  if (task.polls == 1 && task.pending_polls > 0)
    data = {{"request_id", task.id}, {"status", "QUEUED"}, {"progress", "0%"}};
  else if (task.polls <= task.pending_polls || task.outcome == "never")
    data = {{"request_id", task.id}, {"status", "RUNNING"}, {"progress", "50%"}};
  else if (task.outcome == "failed")
    data = {{"request_id", task.id}, {"status", "FAILED"}, {"fail_reason", task.reason}};
  else
    data = finished_task(sim, tasks, task);
  sim.recorder.note(id, "task_status", data["status"]);
  return ssy_reply(200, Json{{"code", "success"}, {"message", "ok"}, {"data", data}}, task.sid);
}

} // namespace

void register_ssy_service(Router& router, SimContext& sim) {
  auto tasks = std::make_shared<Tasks>();
  const std::string path = std::string(kSsyBasePath) + "/tasks/generations";
  router.http("POST", path, kSsySubmitService, [&sim, tasks](const HttpRequest& request, int id) {
    return submit(sim, *tasks, request, id);
  });
  router.http("GET", path + "/*", kSsyQueryService,
              [&sim, tasks](const HttpRequest& request, int id) {
                return query(sim, *tasks, request, id);
              });
  router.http("GET", std::string(kSsyBasePath) + "/models", kSsyModelsService,
              [&sim](const HttpRequest& request, int) {
                if (!authorised(request) ||
                    sim.faults.rejects_key(kSsyModelsService, request.header("Authorization")))
                  return ssy_error(401, "unauthorized", "invalid api key");
                const Json model = {{"id", "openai/gpt-image-2"}, {"object", "model"}};
                return ssy_reply(200, Json{{"object", "list"}, {"data", Json::array({model})}},
                                 "sid-models");
              });
  router.http("GET", "/ssy-files/*", kSsyDownloadService, [tasks](const HttpRequest& request, int) {
    const std::string name = request.path.substr(request.path.rfind('/') + 1);
    std::lock_guard lock(tasks->mutex);
    const auto found = tasks->png.find(name);
    if (found == tasks->png.end()) return HttpReply::json(404, Json{{"error", "no such file"}});
    HttpReply reply;
    reply.content_type = "image/png";
    reply.body = found->second;
    return reply;
  });
}

} // namespace cloudsim
