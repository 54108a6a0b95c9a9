/*
 * Simulates a chat-completions service whose answers come from a queue controlled by tests.
 * Control routes push reply descriptions onto a deque or empty it. Each completion request pops
 * the front under the mutex, falls back to a fixed short reply when the queue is empty, and turns
 * the result into an OpenAI-shaped completion or an HTTP error. Requests are first checked for a
 * bearer key and a messages field, and for carried-back reasoning when thinking is on. The balance
 * route reports fixed amounts unless a fault marks the balance as spent.
 */
#include "cloudsim/chat_service.h"

#include "cloudsim/server.h"
#include "cloudsim/sim_context.h"

#include <deque>
#include <memory>
#include <mutex>

namespace cloudsim {

namespace {

class ChatSim {
public:
  HttpReply script(const HttpRequest& request) {
    const Json body = Json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object())
      return HttpReply::json(400, Json{{"error", "body must be a JSON object"}});
    // A body without "replies" is treated as one reply object.
    const Json list = body.contains("replies") ? body["replies"] : Json::array({body});
    if (!list.is_array()) return HttpReply::json(400, Json{{"error", "replies must be a list"}});
    std::lock_guard lock(mutex_);
    // Replies before a non-object entry stay queued even though the request answers 400. For
    // example, [{"content":"a"}, 5] leaves one reply queued.
    for (const auto& reply : list) {
      if (!reply.is_object())
        return HttpReply::json(400, Json{{"error", "each reply must be an object"}});
      queue_.push_back(reply);
    }
    // "queued" counts the whole queue, not only the replies this request added.
    return HttpReply::json(200, Json{{"queued", queue_.size()}});
  }

  HttpReply clear() {
    std::lock_guard lock(mutex_);
    queue_.clear();
    return HttpReply::json(200, Json{{"ok", true}});
  }

  HttpReply complete(const HttpRequest& request, SimContext& sim, int record) {
    const std::string auth = request.header("Authorization");
    if (auth.rfind("Bearer ", 0) != 0 || auth.size() <= 7)
      return error_reply(401, "Authentication Fails, Your api key is invalid");
    const Json body = Json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("messages"))
      return error_reply(400, "invalid request body");
    // This check runs before the queue is touched, so a refused request does not use up a scripted
    // reply.
    if (thinking_on(body) && !reasoning_passed_back(body["messages"]))
      return error_reply(
          400, "The reasoning_content in the thinking mode must be passed back to the API.");

    Json scripted;
    {
      std::lock_guard lock(mutex_);
      if (!queue_.empty()) {
        scripted = queue_.front();
        queue_.pop_front();
      }
    }
    // A null value here means the queue was empty.
    if (scripted.is_null()) scripted = Json{{"content", "好的。"}};
    sim.recorder.note(record, "scripted", scripted);
    // A scripted status becomes an HTTP error with the script's "error" text, or a default
    // message.
    if (scripted.contains("status"))
      return error_reply(scripted["status"].get<int>(),
                         scripted.value("error", "scripted failure"));

    // Content is null when the script omits it, as in a tool-call-only reply.
    Json message{{"role", "assistant"}, {"content", scripted.value("content", Json(nullptr))}};
    for (const char* key : {"reasoning_content", "refusal"})
      if (scripted.contains(key)) message[key] = scripted[key];
    std::string finish = "stop";
    if (scripted.contains("tool_calls")) {
      Json calls = Json::array();
      // n numbers calls from 1. Default ids look like call_<record>_<n>, so record 7's second call
      // becomes call_7_2.
      int n = 0;
      for (const auto& call : scripted["tool_calls"]) {
        ++n;
        const Json& arguments = call.contains("arguments") ? call["arguments"] : Json::object();
        calls.push_back(Json{
            {"id", call.value("id", "call_" + std::to_string(record) + "_" + std::to_string(n))},
            {"type", "function"},
            {"function", Json{{"name", call.value("name", "")},
                              {"arguments", arguments.is_string() ? arguments.get<std::string>()
                                                                  : arguments.dump()}}}});
      }
      message["tool_calls"] = calls;
      finish = "tool_calls";
    }
    // An explicit finish_reason overrides both "stop" and "tool_calls".
    finish = scripted.value("finish_reason", finish);
    Json reply{{"id", "chatcmpl-sim-" + std::to_string(record)},
               {"object", "chat.completion"},
               {"model", body.value("model", "")},
               {"choices",
                Json::array({Json{{"index", 0}, {"message", message}, {"finish_reason", finish}}})},
               {"usage", Json{{"prompt_tokens", 0}, {"completion_tokens", 0}}}};
    return HttpReply::json(200, reply);
  }

  // DeepSeek's GET /user/balance.
  HttpReply balance(const HttpRequest& request, SimContext& sim, int record) {
    const std::string auth = request.header("Authorization");
    if (auth.rfind("Bearer ", 0) != 0 || auth.size() <= 7 ||
        sim.faults.rejects_key(kChatBalanceService, auth))
      return error_reply(401, "Authentication Fails, Your api key is invalid");
    // The no_balance fault sets is_available to false and total to 0.00, while the granted and
    // topped-up amounts stay unchanged.
    const bool spent = sim.faults.take(kChatBalanceService, {"no_balance"}).has_value();
    sim.recorder.note(record, "outcome", spent ? "no_balance" : "balance");
    const char* total = spent ? "0.00" : "110.00";
    return HttpReply::json(200, Json{{"is_available", !spent},
                                     {"balance_infos", Json::array({Json{
                                                           {"currency", "CNY"},
                                                           {"total_balance", total},
                                                           {"granted_balance", "10.00"},
                                                           {"topped_up_balance", "100.00"},
                                                       }})}});
  }

private:
  // The service thinks unless the request switches it off.
  static bool thinking_on(const Json& body) {
    const auto it = body.find("thinking");
    // Thinking is off only when "thinking" is an object whose type is "disabled". A missing field
    // or a non-object keeps it on.
    return it == body.end() || !it->is_object() || it->value("type", "") != "disabled";
  }

  // While thinking, every earlier assistant turn that called tools carries its reasoning.
  static bool reasoning_passed_back(const Json& messages) {
    // A messages value that is not an array passes this check.
    if (!messages.is_array()) return true;
    for (const auto& turn : messages)
      if (turn.is_object() && turn.value("role", "") == "assistant" &&
          turn.contains("tool_calls") &&
          !(turn.contains("reasoning_content") && turn["reasoning_content"].is_string()))
        return false;
    return true;
  }

  static HttpReply error_reply(int status, const std::string& message) {
    return HttpReply::json(
        status, Json{{"error", Json{{"message", message}, {"type", "invalid_request_error"}}}});
  }

  std::mutex mutex_;
  std::deque<Json> queue_;
};

} // namespace

void register_chat_service(Router& router, SimContext& sim) {
  // One shared ChatSim means the script routes and the completion route operate on the same queue.
  auto chat = std::make_shared<ChatSim>();
  router.http("POST", "/chat/completions", kChatService,
              [chat, &sim](const HttpRequest& request, int record) {
                return chat->complete(request, sim, record);
              });
  router.http("GET", "/user/balance", kChatBalanceService,
              [chat, &sim](const HttpRequest& request, int record) {
                return chat->balance(request, sim, record);
              });
  router.http("POST", "/_sim/chat/script", "_sim",
              [chat](const HttpRequest& request, int) { return chat->script(request); });
  router.http("DELETE", "/_sim/chat/script", "_sim",
              [chat](const HttpRequest&, int) { return chat->clear(); });
}

std::vector<std::pair<std::string, std::string>> chat_endpoint_lines(const SimContext& sim) {
  return {{"DEEPSEEK_BASE_URL", sim.http_base()}};
}

} // namespace cloudsim
