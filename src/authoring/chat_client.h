#pragma once

// The chat model service: an OpenAI-compatible chat-completions endpoint (DeepSeek by default).
// Every operation builds its own client from the settings of the moment, sends one request
// without automatic retries, and reads the first choice of the reply. Callers decide what a
// failure means for them (a stopped script, a rule-based fallback), so failures carry the HTTP
// status or the connection problem rather than a finished message.

#include "support/error.h"
#include "support/json.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tellvane::authoring::chat {

inline constexpr int SCRIPT_MAX_TOKENS = 64000; // script writing, review, timeline plans
inline constexpr int TOOL_MAX_TOKENS = 6000;    // the content tools
inline constexpr std::string_view DEEPSEEK_TOP_UP_URL = "https://platform.deepseek.com/top_up";

struct ChatSettings {
  std::string api_key;
  std::string base_url;
  std::string model;
  std::string thinking_type;
  std::string reasoning_effort;

  // The current `.env` settings.
  static ChatSettings from_config();
  // An empty key means the service is not available.
  bool available() const;
  // The service thinks unless the type says "disabled".
  bool thinking_enabled() const;
};

struct ToolCall {
  std::string id;
  std::string name;
  std::string arguments; // JSON text as the model wrote it
};

struct ChatReply {
  std::optional<std::string> content;
  std::vector<ToolCall> tool_calls;
  std::optional<std::string> reasoning_content;
  std::optional<std::string> refusal;
  std::string finish_reason;

  // The model stopped at the token limit: the text is incomplete.
  bool cut_off() const { return finish_reason == "length"; }
  std::string text() const { return content.value_or(""); }
};

struct ChatRequest {
  Json messages = Json::array();
  int max_tokens = SCRIPT_MAX_TOKENS;
  // The settings' `thinking` object goes on every request except the content tools', which
  // switch thinking off.
  bool thinking = true;
  // Asks for {"type": "json_object"} output (review, timeline plan).
  bool json_object = false;
  // Function definitions; when non-empty they are sent with tool_choice "auto".
  Json tools = Json::array();
};

// A failed call: an HTTP status of 400 or more, or no answer at all (status 0).
class ChatServiceError : public Error {
public:
  ChatServiceError(int status, std::string detail);

  int status() const noexcept { return status_; }
  bool connection_failure() const noexcept { return status_ == 0; }
  // The service's own error message, or the connection problem.
  const std::string& detail() const noexcept { return detail_; }

private:
  int status_;
  std::string detail_;
};

// The request body exactly as it is sent.
Json build_request_body(const ChatSettings& settings, const ChatRequest& request);

// Reads the first choice of a reply body. Throws ChatServiceError when there is none.
ChatReply parse_reply(const Json& body);

class ChatClient {
public:
  explicit ChatClient(ChatSettings settings);
  // One request; a JSON-mode request whose answer is blank is sent once more.
  ChatReply complete(const ChatRequest& request) const;

private:
  ChatReply send(const ChatRequest& request) const;

  ChatSettings settings_;
};

// The turns that hand tool results back: the assistant turn that asked for them, keeping its
// reasoning (the service refuses a tool round without it while thinking is on), then one tool
// turn per call in call order.
Json assistant_tool_turn(const ChatReply& reply, bool thinking);
Json tool_result_turn(const std::string& tool_call_id, const std::string& content);

// What the account has left (DeepSeek's GET /user/balance, which costs nothing).
struct AccountBalance {
  bool available = false; // whether the balance suffices for calls
  std::string total;      // the first balance as the service writes it ("110.00"), or empty
  std::string currency;   // its currency ("CNY"), or empty
};

// Asks the service for the balance with a limit on the whole call. Throws ChatServiceError as a
// chat call does (status 0 for no answer).
AccountBalance account_balance(const ChatSettings& settings, double timeout_seconds);

// The script writer's message for a failed call.
std::string script_failure_message(const ChatServiceError& error);

// JSON out of a reply. Review and timeline plan: the whole trimmed reply, else the first fenced
// block. The review needs an object; the plan an object whose `scenes` (else `data`, else
// `items`) is a non-empty list.
std::optional<Json> read_json_reply(std::string_view reply);
std::optional<Json> read_review_reply(std::string_view reply);
std::optional<Json> read_timeline_plan(std::string_view reply);
// The plan's scene list (see above), or nothing.
std::optional<Json> timeline_plan_scenes(const Json& plan);
// Content tools: a reply that is one fenced block is unwrapped; failing a parse, the text from
// the first "{" to the last "}". Only an object counts.
std::optional<Json> read_tool_reply(std::string_view reply);

} // namespace tellvane::authoring::chat
