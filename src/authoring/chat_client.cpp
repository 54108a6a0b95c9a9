/*
 * Sends chat-completion and balance requests to the configured service and turns the answers into
 * plain structs. A chat call goes from build_request_body through send, which posts it with a
 * silence limit rather than a whole-call limit, to perform_call and then parse_reply. perform_call
 * turns a transport error into status 0 and an HTTP status of 400 or more into that status plus
 * the service's own message. parse_reply reads only the first choice. complete() sends a JSON-mode
 * request a second time when its answer is blank and has no tool calls. The remaining functions
 * build the turns that return tool results, word failures for the script writer, and pull JSON
 * objects out of model text in the ways each caller needs.
 */
#include "authoring/chat_client.h"

#include "storage/config.h"
#include "storage/endpoints.h"
#include "support/http_client.h"
#include "support/json_file.h"
#include "support/regex.h"
#include "support/text.h"

#include <algorithm>
#include <fmt/format.h>

namespace tellvane::authoring::chat {

namespace {

// The OpenAI client library waits ten minutes for each read by default, not for the whole
// reply: a long answer that keeps arriving (the service also sends blank keep-alive lines while
// it thinks) must not be cut off. No caller asks for less.
constexpr double SILENCE_TIMEOUT_SECONDS = 600.0;

// Gives nothing unless `object` is an object and the member is a string, so a number or null under
// the key yields nothing rather than throwing.
std::optional<std::string> optional_text(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The service's explanation in an error body ({"error": {"message": ...}}), else the body.
std::string error_detail(const std::string& body) {
  // {"error":{"message":"bad key"}} gives "bad key". {"error":"quota"} gives "quota" through the
  // string branch. Any other parsed shape falls through to the raw body.
  if (auto parsed = json_file::parse(body)) {
    const Json& error =
        parsed->is_object() && parsed->contains("error") ? (*parsed)["error"] : *parsed;
    if (auto message = optional_text(error, "message")) return *message;
    if (error.is_string()) return error.get<std::string>();
  }
  const std::string trimmed = text::strip(body);
  // A blank body becomes the fixed placeholder text. Any other body is trimmed and cut to 500 by
  // text::cp_cut.
  return trimmed.empty() ? "无错误信息" : text::cp_cut(trimmed, 500);
}

// The address of a path of the service, whatever the user's base address ends with.
std::string service_url(const ChatSettings& settings, std::string_view path) {
  std::string base = text::strip(settings.base_url);
  while (!base.empty() && base.back() == '/')
    base.pop_back();
  return base + std::string(path);
}

std::vector<std::pair<std::string, std::string>> json_headers(const ChatSettings& settings) {
  return {{"Authorization", "Bearer " + settings.api_key},
          {"Content-Type", "application/json"},
          {"Accept", "application/json"}};
}

// Both kinds of failure become ChatServiceError, so callers catch one type. A transport Error
// becomes status 0, which connection_failure() reports. Statuses below 400 are returned unchanged.
http::Response perform_call(const http::Request& request) {
  http::Response response;
  try {
    response = http::perform(request);
  } catch (const Error& e) {
    throw ChatServiceError(0, e.what());
  }
  if (response.status >= 400)
    throw ChatServiceError(static_cast<int>(response.status), error_detail(response.body));
  return response;
}

std::optional<Json> parse_object(std::string_view candidate) {
  auto parsed = json_file::parse(candidate);
  if (parsed && parsed->is_object()) return parsed;
  return std::nullopt;
}

const Regex& fenced_block() {
  // The lazy group stops at the first closing fence, so only the first block is taken. Ignoring
  // case lets "```JSON" match too. The static regex is compiled once.
  static const Regex re("```(?:json)?\\s*([\\s\\S]*?)```", Regex::ignore_case);
  return re;
}

} // namespace

ChatSettings ChatSettings::from_config() {
  ChatSettings out;
  // Without settings the key stays empty, so available() is false, but base_url is still filled
  // in.
  if (auto s = config::settings()) {
    out.api_key = text::strip(s->DEEPSEEK_API_KEY);
    out.model = s->DEEPSEEK_MODEL;
    out.thinking_type = s->DEEPSEEK_THINKING_TYPE;
    out.reasoning_effort = s->DEEPSEEK_REASONING_EFFORT;
  }
  out.base_url = endpoints::deepseek_base_url();
  return out;
}

bool ChatSettings::available() const {
  return !text::is_blank(api_key);
}

bool ChatSettings::thinking_enabled() const {
  // Trimming and lower-casing make " Disabled " count as off. Any other value, including an empty
  // one, counts as on.
  return text::ascii_lower(text::strip(thinking_type)) != "disabled";
}

ChatServiceError::ChatServiceError(int status, std::string detail)
    : Error(ErrorKind::transient, status == 0
                                      ? "连接 DeepSeek 失败：" + detail
                                      : fmt::format("DeepSeek 返回 HTTP {}：{}", status, detail)),
      status_(status), detail_(std::move(detail)) {}

Json build_request_body(const ChatSettings& settings, const ChatRequest& request) {
  Json body = Json::object();
  body["model"] = settings.model;
  body["messages"] = request.messages;
  body["max_tokens"] = request.max_tokens;
  // The service thinks unless told not to, and reads the effort at the top level; the member
  // inside `thinking` stays for the accounts and proxies that read it there.
  if (request.thinking) {
    // The service knows only these two words; the setting is read the way the user wrote it.
    body["thinking"] = Json{{"type", settings.thinking_enabled() ? "enabled" : "disabled"},
                            {"reasoning_effort", settings.reasoning_effort}};
    // When thinking is enabled but the effort is blank, no top-level member is sent, while the
    // inner one still carries the blank value.
    if (settings.thinking_enabled() && !text::is_blank(settings.reasoning_effort))
      body["reasoning_effort"] = settings.reasoning_effort;
  } else {
    body["thinking"] = Json{{"type", "disabled"}};
  }
  if (request.json_object) body["response_format"] = Json{{"type", "json_object"}};
  // A null or non-array `tools` sends neither member, so tool_choice never appears without tools.
  if (request.tools.is_array() && !request.tools.empty()) {
    body["tools"] = request.tools;
    body["tool_choice"] = "auto";
  }
  return body;
}

ChatReply parse_reply(const Json& body) {
  // A body without choices is reported with status 200, so callers treat it as a service error
  // rather than a connection failure.
  if (!body.is_object() || !body.contains("choices") || !body["choices"].is_array() ||
      body["choices"].empty() || !body["choices"][0].is_object())
    throw ChatServiceError(200, "回复中没有 choices");
  const Json& choice = body["choices"][0];
  // value() falls back to an empty object when "message" is missing. optional_text then copes if
  // the member is not an object.
  const Json message = choice.value("message", Json::object());
  ChatReply reply;
  reply.content = optional_text(message, "content");
  reply.reasoning_content = optional_text(message, "reasoning_content");
  reply.refusal = optional_text(message, "refusal");
  reply.finish_reason = optional_text(choice, "finish_reason").value_or("");
  if (message.is_object() && message.contains("tool_calls") && message["tool_calls"].is_array()) {
    for (const auto& call : message["tool_calls"]) {
      if (!call.is_object()) continue;
      const Json function = call.value("function", Json::object());
      // A call missing its id, name or arguments is still kept, with empty strings in those
      // fields. Only non-object entries are skipped.
      reply.tool_calls.push_back(ToolCall{optional_text(call, "id").value_or(""),
                                          optional_text(function, "name").value_or(""),
                                          optional_text(function, "arguments").value_or("")});
    }
  }
  return reply;
}

ChatClient::ChatClient(ChatSettings settings) : settings_(std::move(settings)) {}

ChatReply ChatClient::complete(const ChatRequest& request) const {
  ChatReply reply = send(request);
  // The service documents that a JSON-mode answer may come back blank; asking again usually
  // gives the object, and only then does the caller fall back.
  if (request.json_object && text::is_blank(reply.text()) && reply.tool_calls.empty())
    reply = send(request);
  return reply;
}

ChatReply ChatClient::send(const ChatRequest& request) const {
  http::Request http_request;
  http_request.method = "POST";
  http_request.url = service_url(settings_, "/chat/completions");
  http_request.headers = json_headers(settings_);
  // The replace handler swaps invalid UTF-8 in the messages for replacement characters instead of
  // letting dump() throw.
  http_request.body =
      build_request_body(settings_, request).dump(-1, ' ', false, Json::error_handler_t::replace);
  // The whole call is given no limit here (0), so a slow but steady answer ends only when the
  // silence limit below is reached.
  http_request.timeout_seconds = 0;
  http_request.idle_timeout_seconds = SILENCE_TIMEOUT_SECONDS;
  const http::Response response = perform_call(http_request);
  auto body = json_file::parse(response.body);
  // A reply under 400 whose body is not JSON is reported with the status it actually came with.
  if (!body) throw ChatServiceError(static_cast<int>(response.status), "回复不是合法 JSON");
  return parse_reply(*body);
}

AccountBalance account_balance(const ChatSettings& settings, double timeout_seconds) {
  http::Request request;
  request.url = service_url(settings, "/user/balance");
  request.headers = json_headers(settings);
  request.timeout_seconds = timeout_seconds;
  // The connect limit never exceeds the whole-call limit. With a 5-second limit and a larger
  // default, connecting gets 5 seconds.
  request.connect_timeout_seconds = std::min(timeout_seconds, request.connect_timeout_seconds);
  const http::Response response = perform_call(request);
  const auto body = json_file::parse(response.body);
  // Only `is_available` is required, and it must be a boolean. A missing or empty `balance_infos`
  // leaves total and currency empty.
  if (!body || !body->is_object() || !body->value("is_available", Json()).is_boolean())
    throw ChatServiceError(static_cast<int>(response.status), "余额回复不是预期的 JSON");
  AccountBalance out;
  out.available = (*body)["is_available"].get<bool>();
  const Json infos = body->value("balance_infos", Json::array());
  if (infos.is_array() && !infos.empty() && infos[0].is_object()) {
    out.total = optional_text(infos[0], "total_balance").value_or("");
    out.currency = optional_text(infos[0], "currency").value_or("");
  }
  return out;
}

Json assistant_tool_turn(const ChatReply& reply, bool thinking) {
  Json turn = Json::object();
  turn["role"] = "assistant";
  // Empty content is sent as null rather than "".
  turn["content"] = reply.content && !reply.content->empty() ? Json(*reply.content) : Json(nullptr);
  // While thinking, the service refuses a tool turn that does not carry its reasoning back,
  // even when the reply had none.
  if (reply.reasoning_content || thinking)
    turn["reasoning_content"] = reply.reasoning_content.value_or("");
  if (reply.refusal) turn["refusal"] = *reply.refusal;
  Json calls = Json::array();
  for (const auto& call : reply.tool_calls)
    calls.push_back(Json{{"id", call.id},
                         {"type", "function"},
                         {"function", Json{{"name", call.name}, {"arguments", call.arguments}}}});
  // tool_calls is set even when the reply had no calls, as an empty array.
  turn["tool_calls"] = calls;
  return turn;
}

Json tool_result_turn(const std::string& tool_call_id, const std::string& content) {
  return Json{{"role", "tool"}, {"tool_call_id", tool_call_id}, {"content", content}};
}

std::string script_failure_message(const ChatServiceError& error) {
  const int status = error.status();
  // Connection failures are checked first. Their status 0 would otherwise end in the generic HTTP
  // message.
  if (error.connection_failure())
    return fmt::format("连接 DeepSeek 失败，请检查网络或代理后重试。（{}）", error.detail());
  if (status == 402)
    return fmt::format("DeepSeek 账户余额不足，无法生成脚本（HTTP 402 Payment Required）。\n"
                       "请前往 {} 给 DeepSeek 充值后再试。",
                       DEEPSEEK_TOP_UP_URL);
  if (status == 401 || status == 403)
    return fmt::format("DeepSeek API Key 无效或没有权限（HTTP {}）。\n"
                       "请检查全局配置 / .env 里的 DEEPSEEK_API_KEY 是否填写正确、是否已过期。",
                       status);
  if (status == 429)
    return fmt::format("DeepSeek 请求过于频繁或额度已用尽（HTTP 429）。\n"
                       "请稍后再试；若是额度问题，可前往 {} 充值。",
                       DEEPSEEK_TOP_UP_URL);
  return fmt::format("调用 DeepSeek 出错（HTTP {}）：{}。请稍后重试。", status, error.detail());
}

std::optional<Json> read_json_reply(std::string_view reply) {
  const std::string trimmed = text::strip(reply);
  // The whole trimmed text is tried first, and a fenced block only if that fails. Neither path
  // checks for an object, and a block that does not parse gives nothing.
  if (auto parsed = json_file::parse(trimmed)) return parsed;
  if (auto match = fenced_block().search(trimmed))
    return json_file::parse(text::strip(match->group(1)));
  return std::nullopt;
}

std::optional<Json> read_review_reply(std::string_view reply) {
  auto parsed = read_json_reply(reply);
  if (parsed && parsed->is_object()) return parsed;
  return std::nullopt;
}

std::optional<Json> timeline_plan_scenes(const Json& plan) {
  if (!plan.is_object()) return std::nullopt;
  // {"scenes": [], "items": [1]} gives nothing, because `scenes` is present and decides even
  // though `items` is usable. A non-array `scenes` decides the same way.
  for (const char* key : {"scenes", "data", "items"}) {
    auto it = plan.find(key);
    if (it == plan.end()) continue;
    if (it->is_array() && !it->empty()) return *it;
    return std::nullopt; // the first list present decides
  }
  return std::nullopt;
}

std::optional<Json> read_timeline_plan(std::string_view reply) {
  auto parsed = read_json_reply(reply);
  if (parsed && timeline_plan_scenes(*parsed)) return parsed;
  return std::nullopt;
}

std::optional<Json> read_tool_reply(std::string_view reply) {
  std::string candidate = text::strip(reply);
  static const Regex whole_block("```(?:json)?\\s*([\\s\\S]*?)\\s*```", Regex::ignore_case);
  // The block is unwrapped only when it spans the whole reply. A fence inside prose is left for
  // the brace scan below.
  if (auto match = whole_block.full_match(candidate)) candidate = text::strip(match->group(1));
  if (auto parsed = json_file::parse(candidate)) {
    if (parsed->is_object()) return parsed;
    // A reply such as [1,2] parses, so it gives nothing without trying the brace scan.
    return std::nullopt; // valid JSON of another kind is an answer, just not a usable one
  }
  // "Here: {\"a\":1} done" fails to parse, but its span from the first "{" to the last "}" gives
  // {"a":1}. Two separate objects in one reply span both and fail.
  const auto open = candidate.find('{');
  const auto close = candidate.rfind('}');
  if (open != std::string::npos && close != std::string::npos && close > open)
    return parse_object(std::string_view(candidate).substr(open, close - open + 1));
  return std::nullopt;
}

} // namespace tellvane::authoring::chat
