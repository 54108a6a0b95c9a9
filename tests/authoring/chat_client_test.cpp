// The chat-completions client: the reply-reading rules, and what goes over the wire against the
// simulator's scripted chat endpoint (which records every request it receives).

#include "authoring/chat_client.h"
#include "authoring/simulated_services.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tellvane::authoring::chat {
namespace {

using ::testing::HasSubstr;

// --- reading JSON out of replies ----------------------------------------------------------------

struct ReadCase {
  // One reply text is run through all three readers. Each expected field holds the compact dump of
  // the object that reader must return, or nullopt where that reader must reject the reply.
  const char* name;
  const char* reply;
  std::optional<const char*> review; // expected object as compact JSON, or rejected
  std::optional<const char*> timeline;
  std::optional<const char*> tool;
};

// Parameterized over ReadCase with no state of its own; every case runs the single test below.
class ReplyReading : public ::testing::TestWithParam<ReadCase> {};

// Turns a reader's result into its compact dump so it can be compared with the literal JSON text
// of the case. A rejected reply stays nullopt and so matches a nullopt expectation. The
// first_present_key_decides case expects scenes before data, so this comparison depends on Json
// keeping keys in the order they were parsed.
std::optional<std::string> compact(const std::optional<Json>& value) {
  if (!value) return std::nullopt;
  return value->dump();
}
// Lifts the literal into an owned string so both sides of EXPECT_EQ are
// std::optional<std::string>.
std::optional<std::string> expected(const std::optional<const char*>& value) {
  if (!value) return std::nullopt;
  return std::string(*value);
}

// The same reply goes to every reader, and the streamed label names the reader whose rule failed.
TEST_P(ReplyReading, EachCallerAppliesItsOwnRule) {
  const auto& c = GetParam();
  EXPECT_EQ(compact(read_review_reply(c.reply)), expected(c.review)) << "review";
  EXPECT_EQ(compact(read_timeline_plan(c.reply)), expected(c.timeline)) << "timeline";
  EXPECT_EQ(compact(read_tool_reply(c.reply)), expected(c.tool)) << "tool";
}

// Taken together, the cases fix each reader's rule. The review reader accepts an object that is
// the whole trimmed reply or sits in the first code fence, whatever the case of its tag, but not
// one embedded in prose. The timeline reader also needs the first of its list keys that is present
// to hold a non-empty list. The tool reader finds braces inside prose but fails when two fences
// hold separate objects. No reader accepts a top-level array, truncated JSON or plain prose. The
// lambda turns each case name into the test name suffix.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReplyReading,
    ::testing::Values(
        ReadCase{"plain_object", "  {\"scenes\": [1]}\n", R"({"scenes":[1]})", R"({"scenes":[1]})",
                 R"({"scenes":[1]})"},
        ReadCase{"fenced_with_upper_json_tag",
                 "好的：\n```JSON\n{\"data\": [{\"a\": 1}]}\n```\n说明", R"({"data":[{"a":1}]})",
                 R"({"data":[{"a":1}]})",
                 // the tool rule does not look for a fence inside prose, only braces
                 R"({"data":[{"a":1}]})"},
        ReadCase{"first_fence_wins", "```\n{\"items\": [2]}\n```\n```json\n{\"items\": [3]}\n```",
                 R"({"items":[2]})", R"({"items":[2]})", std::nullopt},
        ReadCase{"whole_reply_one_fence", "```json\n{\"score\": 4}\n```", R"({"score":4})",
                 std::nullopt, R"({"score":4})"},
        ReadCase{"braces_inside_prose", "结论如下 {\"score\": 3} 供参考", std::nullopt,
                 std::nullopt, R"({"score":3})"},
        ReadCase{"empty_scene_list", "{\"scenes\": []}", R"({"scenes":[]})", std::nullopt,
                 R"({"scenes":[]})"},
        // the first list present decides: an empty "scenes" is not rescued by "data"
        ReadCase{"first_present_key_decides", "{\"scenes\": [], \"data\": [1]}",
                 R"({"scenes":[],"data":[1]})", std::nullopt, R"({"scenes":[],"data":[1]})"},
        ReadCase{"scenes_not_a_list", "{\"scenes\": \"x\"}", R"({"scenes":"x"})", std::nullopt,
                 R"({"scenes":"x"})"},
        ReadCase{"array_is_not_an_object", "[{\"scenes\": [1]}]", std::nullopt, std::nullopt,
                 std::nullopt},
        ReadCase{"cut_off_json", "{\"scenes\": [1, 2", std::nullopt, std::nullopt, std::nullopt},
        ReadCase{"no_json_at_all", "我无法完成这个请求。", std::nullopt, std::nullopt,
                 std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// --- messages for the script writer -------------------------------------------------------------

TEST(ChatFailureMessages, FollowTheStatus) {
  // Only the start of each message is checked, so wording after the prefix may change freely.
  struct Case {
    int status;
    const char* detail;
    const char* expected_start;
  };
  // 401 and 403 share one message. 500 falls to the generic text with the detail embedded. Status
  // 0 stands for a connection failure, and its detail is quoted in parentheses.
  for (const Case& c : {
           Case{402, "Insufficient Balance",
                "DeepSeek 账户余额不足，无法生成脚本（HTTP 402 Payment Required）。\n请前往 "},
           Case{401, "bad key", "DeepSeek API Key 无效或没有权限（HTTP 401）。\n请检查全局配置"},
           Case{403, "forbidden", "DeepSeek API Key 无效或没有权限（HTTP 403）。"},
           Case{429, "busy", "DeepSeek 请求过于频繁或额度已用尽（HTTP 429）。\n请稍后再试；"},
           Case{500, "boom", "调用 DeepSeek 出错（HTTP 500）：boom。请稍后重试。"},
           Case{0, "网络请求失败：Couldn't connect to server",
                "连接 DeepSeek 失败，请检查网络或代理后重试。（网络请求失败：Couldn't connect to "
                "server）"},
       }) {
    // The error is built straight from status and detail, and the streamed status identifies the
    // failing case.
    EXPECT_THAT(script_failure_message(ChatServiceError(c.status, c.detail)),
                ::testing::StartsWith(c.expected_start))
        << c.status;
  }
}

// --- against the simulator -----------------------------------------------------------------------

class ChatAgainstCloudSim : public testing::SimulatedServices {
protected:
  // Fields are positional: key, base URL, model, thinking mode, reasoning effort. The base URL
  // gets a trailing slash on purpose; the recorded path check below shows the client still sends a
  // single-slash /chat/completions. The function reads sim_ from a static context, so it works in
  // any test of the fixture.
  static ChatSettings settings() {
    return ChatSettings{"sk-test-key", sim_->variables().at("DEEPSEEK_BASE_URL") + "/",
                        "deepseek-v4-flash", "enabled", "high"};
  }
};

TEST_F(ChatAgainstCloudSim, AToolRoundSendsExactlyTheRequestFieldsAndHandsTheTurnBack) {
  // The scripted first reply holds two tool calls. One carries its arguments as a JSON object and
  // the other as an already-encoded string, so both forms go through the client.
  chat_replies(Json::array(
      {Json{
           {"content", ""},
           {"reasoning_content", "先查资料"},
           {"tool_calls",
            Json::array(
                {Json{{"id", "c1"}, {"name", "web_search"}, {"arguments", Json{{"query", "灯塔"}}}},
                 Json{{"id", "c2"}, {"name", "read_url"}, {"arguments", "{\"url\": \"u\"}"}}})}},
       Json{{"content", "# 灯塔\n正文"}, {"reasoning_content", "写好了"}}}));

  const Json tools = Json::array(
      {Json{{"type", "function"},
            {"function", Json{{"name", "web_search"}, {"parameters", Json::object()}}}}});
  ChatRequest request;
  request.messages = Json::array({Json{{"role", "system"}, {"content", "你是编剧"}},
                                  Json{{"role", "user"}, {"content", "写灯塔"}}});
  request.tools = tools;
  // One client serves both rounds, so the second request must be built only from the grown message
  // list.
  const ChatClient client(settings());
  const ChatReply first = client.complete(request);
  ASSERT_EQ(first.tool_calls.size(), 2u);
  EXPECT_EQ(first.finish_reason, "tool_calls");
  // Object arguments arrive as a compact JSON string, so callers always see arguments as text.
  EXPECT_EQ(first.tool_calls[0].arguments, R"({"query":"灯塔"})");
  EXPECT_EQ(first.tool_calls[1].name, "read_url");

  // The assistant turn is rebuilt from the reply itself, with the thinking flag set, so its
  // reasoning goes back with it.
  request.messages.push_back(assistant_tool_turn(first, true));
  // Each tool result is tied to its call by id; the order here follows the order of the calls.
  request.messages.push_back(tool_result_turn("c1", "搜索结果"));
  request.messages.push_back(tool_result_turn("c2", "页面正文"));
  const ChatReply second = client.complete(request);
  // text() gives the content of the final answer once no tool calls remain.
  EXPECT_EQ(second.text(), "# 灯塔\n正文");
  EXPECT_EQ(second.reasoning_content, "写好了");
  // cut_off() is false here because the scripted reply gives no length finish reason.
  EXPECT_FALSE(second.cut_off());

  const auto recorded = sim_->requests_of("chat");
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0]["path"], "/chat/completions");
  EXPECT_THAT(recorded[0]["headers"]["authorization"].get<std::string>(), HasSubstr("sha256:"))
      << "the key is sent as a bearer token (the simulator keeps only a fingerprint)";
  // The default body: max_tokens 64000, the effort sent both inside thinking and at top level, and
  // tool_choice auto added because tools were set.
  const Json expected_first = {
      {"model", "deepseek-v4-flash"},
      {"messages", Json::array({Json{{"role", "system"}, {"content", "你是编剧"}},
                                Json{{"role", "user"}, {"content", "写灯塔"}}})},
      {"max_tokens", 64000},
      {"thinking", Json{{"type", "enabled"}, {"reasoning_effort", "high"}}},
      {"reasoning_effort", "high"},
      {"tools", tools},
      {"tool_choice", "auto"}};
  // Exact equality, so any extra or missing field in the request fails the test.
  EXPECT_EQ(recorded[0]["body"], expected_first);
  const Json turns = recorded[1]["body"]["messages"];
  // Five turns: system, user, the assistant tool turn and the two tool results.
  ASSERT_EQ(turns.size(), 5u);
  // Empty content goes back as null. String arguments are passed through untouched, keeping their
  // original spacing, while object arguments travel compacted.
  EXPECT_EQ(turns[2],
            (Json{{"role", "assistant"},
                  {"content", nullptr},
                  {"reasoning_content", "先查资料"},
                  {"tool_calls",
                   Json::array({Json{{"id", "c1"},
                                     {"type", "function"},
                                     {"function", Json{{"name", "web_search"},
                                                       {"arguments", R"({"query":"灯塔"})"}}}},
                                Json{{"id", "c2"},
                                     {"type", "function"},
                                     {"function", Json{{"name", "read_url"},
                                                       {"arguments", R"({"url": "u"})"}}}}})}}));
  EXPECT_EQ(turns[3], (Json{{"role", "tool"}, {"tool_call_id", "c1"}, {"content", "搜索结果"}}));
  EXPECT_EQ(turns[4]["tool_call_id"], "c2");
}

TEST_F(ChatAgainstCloudSim, JsonRequestsAndContentToolRequestsCarryTheirOwnFields) {
  // The second reply is truncated JSON marked with finish_reason length, which feeds both the
  // cut_off check and the reader check.
  chat_replies(Json::array({Json{{"content", "```json\n{\"scenes\": [{\"n\": 1}]}\n```"}},
                            Json{{"content", "{\"score\": 4.2"}, {"finish_reason", "length"}}}));
  const ChatClient client(settings());
  ChatRequest plan;
  plan.messages = Json::array({Json{{"role", "user"}, {"content", "分镜"}}});
  // JSON mode adds response_format to the body, and the fenced object in the reply is still read
  // by the timeline reader.
  plan.json_object = true;
  const ChatReply plan_reply = client.complete(plan);
  EXPECT_TRUE(read_timeline_plan(plan_reply.text()));

  ChatRequest tool;
  tool.messages = plan.messages;
  // TOOL_MAX_TOKENS shows up on the wire as 6000.
  tool.max_tokens = TOOL_MAX_TOKENS;
  // Turning thinking off sends only type disabled, with no reasoning_effort anywhere in the body.
  tool.thinking = false;
  const ChatReply cut = client.complete(tool);
  // cut_off() follows finish_reason length, and the truncated object is also rejected by the tool
  // reader.
  EXPECT_TRUE(cut.cut_off());
  EXPECT_FALSE(read_tool_reply(cut.text()));

  const auto recorded = sim_->requests_of("chat");
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0]["body"]["response_format"], (Json{{"type", "json_object"}}));
  EXPECT_FALSE(recorded[0]["body"].contains("tools"));
  EXPECT_FALSE(recorded[0]["body"].contains("tool_choice"));
  // No tools were set, so neither tools nor tool_choice appears, and without json_object there is
  // no response_format.
  EXPECT_EQ(recorded[1]["body"], (Json{{"model", "deepseek-v4-flash"},
                                       {"messages", plan.messages},
                                       {"max_tokens", 6000},
                                       {"thinking", Json{{"type", "disabled"}}}}));
}

// While thinking, a tool turn goes back with its reasoning even when the reply had none: the
// service answers 400 to a tool turn without the member.
TEST_F(ChatAgainstCloudSim, AToolTurnWithoutReasoningGoesBackWithAnEmptyOne) {
  // The first reply has no reasoning_content member at all, only a tool call.
  chat_replies(
      Json::array({Json{{"content", ""},
                        {"tool_calls", Json::array({Json{{"id", "c1"}, {"name", "web_search"}}})}},
                   Json{{"content", "正文"}}}));
  ChatRequest request;
  request.messages = Json::array({Json{{"role", "user"}, {"content", "写灯塔"}}});
  const ChatClient client(settings());
  const ChatReply first = client.complete(request);
  // An absent member stays an empty optional rather than becoming an empty string.
  ASSERT_FALSE(first.reasoning_content);
  request.messages.push_back(assistant_tool_turn(first, true));
  request.messages.push_back(tool_result_turn("c1", "搜索结果"));
  EXPECT_EQ(client.complete(request).text(), "正文");
  // Message 1 is the assistant turn, after the single user turn; its reasoning is filled in as an
  // empty string.
  EXPECT_EQ(sim_->requests_of("chat")[1]["body"]["messages"][1]["reasoning_content"], "");
}

// The service documents that JSON mode may answer with blank content; the request is made once
// more before the caller falls back.
TEST_F(ChatAgainstCloudSim, ABlankJsonAnswerIsAskedForOnceMore) {
  // Whitespace-only content and null content both count as blank. A blank answer is retried
  // exactly once, and an object on the first try costs a single request.
  struct Case {
    const char* name;
    Json replies;
    std::size_t requests;
    std::string text;
  } cases[] = {
      {"blank, then the object", Json::array({Json{{"content", "  "}}, Json{{"content", "{}"}}}), 2,
       "{}"},
      {"blank twice", Json::array({Json{{"content", ""}}, Json{{"content", nullptr}}}), 2, ""},
      {"the object at once", Json::array({Json{{"content", "{\"a\": 1}"}}}), 1, "{\"a\": 1}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // reset clears both the scripted replies and the recorded requests, so each case counts only
    // its own calls.
    sim_->reset();
    chat_replies(c.replies);
    ChatRequest plan;
    plan.messages = Json::array({Json{{"role", "user"}, {"content", "分镜"}}});
    plan.json_object = true;
    // A fresh client per case, so no retry state can carry over between cases.
    EXPECT_EQ(ChatClient(settings()).complete(plan).text(), c.text);
    EXPECT_EQ(sim_->requests_of("chat").size(), c.requests);
  }
}

TEST_F(ChatAgainstCloudSim, HttpAndConnectionFailuresCarryWhatTheCallerNeeds) {
  // Scripted failures are consumed in order, one per request, matching the loop below.
  chat_replies(Json::array({Json{{"status", 402}, {"error", "Insufficient Balance"}},
                            Json{{"status", 500}, {"error", "upstream exploded"}}}));
  const ChatClient client(settings());
  ChatRequest request;
  request.messages = Json::array({Json{{"role", "user"}, {"content", "hi"}}});
  // Status and detail reach the caller unchanged through ChatServiceError.
  for (const auto& [status, detail] :
       {std::pair{402, "Insufficient Balance"}, std::pair{500, "upstream exploded"}}) {
    try {
      client.complete(request);
      ADD_FAILURE() << "expected HTTP " << status;
    } catch (const ChatServiceError& e) {
      EXPECT_EQ(e.status(), status);
      EXPECT_EQ(e.detail(), detail);
    }
  }

  // Port 1 on loopback is expected to refuse the connection, which must surface as
  // connection_failure() rather than an HTTP status.
  ChatSettings nowhere = settings();
  nowhere.base_url = "http://127.0.0.1:1";
  try {
    ChatClient(nowhere).complete(request);
    ADD_FAILURE() << "expected a connection failure";
  } catch (const ChatServiceError& e) {
    EXPECT_TRUE(e.connection_failure());
    EXPECT_THAT(script_failure_message(e), ::testing::StartsWith("连接 DeepSeek 失败"));
  }

  // With an empty key the settings report themselves unavailable, which callers use to skip the
  // request.
  ChatSettings keyless = settings();
  keyless.api_key.clear();
  EXPECT_FALSE(keyless.available());
}

} // namespace
} // namespace tellvane::authoring::chat
