// libFuzzer target for what the chat model answers: the reply body of the service and the JSON
// the review, the timeline planner and the content tools dig out of the model's text.

#include "authoring/chat_client.h"
#include "authoring/generation.h"
#include "fuzz_support.h"
#include "support/text.h"

namespace {

namespace chat = tellvane::authoring::chat;
using tellvane::fuzz::check;

void check_body(const tellvane::Json& body) {
  chat::ChatReply reply;
  try {
    reply = chat::parse_reply(body);
  } catch (const chat::ChatServiceError& e) {
    // A reply without a choice is a failed call the caller reports, not a connection failure.
    check(!e.connection_failure());
    return;
  }
  for (const auto& call : reply.tool_calls) {
    check(tellvane::text::is_valid_utf8(call.id));
    check(tellvane::text::is_valid_utf8(call.name));
    check(tellvane::text::is_valid_utf8(call.arguments));
  }
  // Handing tool results back builds the next request from this reply.
  for (const bool thinking : {false, true}) {
    const auto turn = chat::assistant_tool_turn(reply, thinking);
    check(turn.is_object());
    check(!thinking || turn["reasoning_content"].is_string());
    (void)turn.dump();
  }
  (void)reply.text();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto reply = tellvane::fuzz::as_text(data, size);

  const auto json = chat::read_json_reply(reply);
  const auto review = chat::read_review_reply(reply);
  check(review.has_value() == (json && json->is_object()));
  if (review) check(*review == *json);

  const auto plan = chat::read_timeline_plan(reply);
  if (plan) {
    const auto scenes = chat::timeline_plan_scenes(*plan);
    check(scenes && scenes->is_array() && !scenes->empty());
  }

  if (const auto tool = chat::read_tool_reply(reply)) check(tool->is_object());

  // Cleaning only takes away: a fence, the lines before the first heading, the blanks around.
  check(tellvane::authoring::clean_model_output(reply).size() <= size);

  const auto body = tellvane::Json::parse(reply, nullptr, false);
  if (!body.is_discarded()) check_body(body);
  return 0;
}
