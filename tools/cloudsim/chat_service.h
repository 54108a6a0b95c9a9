#pragma once

// The OpenAI-compatible chat-completions endpoint, with replies scripted per test:
//   POST   /chat/completions      answers with the next queued reply (a plain default when
//                                 the queue is empty); a missing bearer key is refused (401)
//   GET    /user/balance          the account's balance (110.00 CNY, available), service
//                                 "chat_balance": faults key_rejected (401) and no_balance
//   POST   /_sim/chat/script      queues replies: one reply object or {"replies": [...]}
//   DELETE /_sim/chat/script      drops every queued reply
// A scripted reply holds any of "content", "reasoning_content", "refusal", "tool_calls"
// ([{"name", "arguments"}] with "id" optional), "finish_reason" (default "stop", or
// "tool_calls" when there are calls), or "status" with "error" for an HTTP failure.

#include <string>
#include <utility>
#include <vector>

namespace cloudsim {

class Router;
struct SimContext;

inline constexpr const char* kChatService = "chat";
inline constexpr const char* kChatBalanceService = "chat_balance";

void register_chat_service(Router& router, SimContext& sim);

std::vector<std::pair<std::string, std::string>> chat_endpoint_lines(const SimContext& sim);

} // namespace cloudsim
