// The chat model as DeepSeek documents it (api-docs.deepseek.com: thinking mode, tool calls,
// JSON output), on loopback, driving the script writer, the content tools and the review. The
// service thinks unless a request says {"thinking": {"type": "disabled"}}, reads the effort
// from the top-level "reasoning_effort", and while it thinks refuses with HTTP 400 any request
// whose earlier assistant turns with tool calls do not carry their "reasoning_content" back.

#include "authoring/content_tools.h"
#include "authoring/script_review.h"
#include "authoring/script_writer.h"
#include "peers/loopback_peer.h"
#include "peers/peer_home.h"
#include "support/json_file.h"
#include "support/text.h"

#include <deque>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <set>

namespace tellvane::authoring {
namespace {

using ::testing::StartsWith;
using testing::peers::HttpPeer;
using testing::peers::PEER_CHANNEL;
using testing::peers::PeerHome;
using testing::peers::PeerRequest;
using testing::peers::PeerResponse;

constexpr const char* API_KEY = "sk-peer-key";
constexpr const char* TOPIC = "灯塔往事";
constexpr const char* SCRIPT = "# 灯塔往事\n\n## 对话脚本\n【男】灯塔看守人每天要爬一百级台阶。\n"
                               "【女】灯要在日落前点亮。\n";
// The service's words, as its users have reported them.
constexpr const char* REASONING_NOT_PASSED_BACK =
    "The `reasoning_content` in the thinking mode must be passed back to the API.";

// One answer of the model: its text, its reasoning (none: the message has no reasoning_content)
// and the functions it calls, each {"name": ..., "arguments": {...}}.
struct ModelTurn {
  std::optional<std::string> content;
  std::optional<std::string> reasoning;
  Json calls = Json::array();
  std::string finish_reason = "stop";
};

ModelTurn says(std::string content, std::optional<std::string> reasoning = std::nullopt) {
  return ModelTurn{std::move(content), std::move(reasoning)};
}
ModelTurn calls(Json calls, std::optional<std::string> reasoning) {
  return ModelTurn{"", std::move(reasoning), std::move(calls), "tool_calls"};
}
Json call(const std::string& name, const Json& arguments) {
  return Json{{"name", name}, {"arguments", arguments}};
}

std::optional<std::string> text_member(const Json& object, const char* key) {
  if (!object.is_object() || !object.contains(key) || !object[key].is_string()) return std::nullopt;
  return object[key].get<std::string>();
}

class DeepSeekPeer {
public:
  struct Exchange {
    Json body;
    int status = 0;
    std::string refusal; // why a refused request was refused, in the peer's own words
  };

  DeepSeekPeer() : http_([this](const PeerRequest& request) { return handle(request); }) {}

  void script(std::vector<ModelTurn> turns) {
    std::lock_guard lock(mutex_);
    turns_.assign(turns.begin(), turns.end());
  }
  std::string base_url() const { return http_.base_url(); }
  std::vector<Exchange> exchanges() const {
    std::lock_guard lock(mutex_);
    return exchanges_;
  }
  // Every refusal, for a failure message.
  std::string refusals() const {
    std::string out;
    for (const auto& exchange : exchanges())
      if (!exchange.refusal.empty()) out += exchange.refusal + "\n";
    return out + text::join(http_.faults(), "\n");
  }

private:
  struct Refusal {
    std::string message; // what the service answers
    std::string detail;  // what exactly was wrong
  };

  static PeerResponse error(int status, const std::string& type, const std::string& message) {
    return PeerResponse::json(status, Json{{"error",
                                            {{"message", message},
                                             {"type", type},
                                             {"param", nullptr},
                                             {"code", "invalid_request_error"}}}});
  }

  static bool thinking_on(const Json& body) {
    return !(body.contains("thinking") && body["thinking"].is_object() &&
             body["thinking"].value("type", "") == "disabled");
  }

  std::optional<Refusal> refusal_of(const Json& body) const {
    if (!text_member(body, "model")) return Refusal{"Model Not Exist", "no model"};
    if (!body.contains("messages") || !body["messages"].is_array() || body["messages"].empty())
      return Refusal{"messages must not be empty", "no messages"};
    if (body.contains("thinking")) {
      const Json& thinking = body["thinking"];
      const auto type = text_member(thinking, "type");
      if (!type || (*type != "enabled" && *type != "disabled"))
        return Refusal{"thinking.type must be enabled or disabled",
                       "thinking is " + thinking.dump()};
    }
    if (body.contains("reasoning_effort")) {
      static const std::set<std::string> efforts = {"minimal", "low", "medium", "high",
                                                    "xhigh",   "max", "ultra"};
      const auto effort = text_member(body, "reasoning_effort");
      if (!effort || !efforts.count(*effort))
        return Refusal{"invalid reasoning_effort", body["reasoning_effort"].dump()};
    }
    if (body.contains("response_format") &&
        body["response_format"].value("type", "") == "json_object") {
      bool names_json = false;
      for (const auto& message : body["messages"])
        if (auto content = text_member(message, "content"))
          names_json = names_json || text::ascii_lower(*content).find("json") != std::string::npos;
      if (!names_json)
        return Refusal{"Prompt must contain the word 'json' in some form to use 'response_format' "
                       "of type 'json_object'.",
                       "json_object without the word json"};
    }

    const Json& messages = body["messages"];
    std::set<std::string> awaited; // tool calls still without their tool message
    for (std::size_t i = 0; i < messages.size(); ++i) {
      const Json& message = messages[i];
      const std::string role = text_member(message, "role").value_or("");
      if (role == "tool") {
        const std::string id = text_member(message, "tool_call_id").value_or("");
        if (!awaited.erase(id))
          return Refusal{"Messages with role 'tool' must be a response to a preceding message "
                         "with 'tool_calls'",
                         "tool message " + std::to_string(i) + " answers no open call"};
        continue;
      }
      if (!awaited.empty())
        return Refusal{"An assistant message with 'tool_calls' must be followed by tool messages "
                       "responding to each 'tool_call_id'.",
                       "message " + std::to_string(i) + " comes before every call was answered"};
      if (role != "assistant" || !message.contains("tool_calls") ||
          !message["tool_calls"].is_array() || message["tool_calls"].empty())
        continue;
      for (const auto& tool_call : message["tool_calls"])
        awaited.insert(text_member(tool_call, "id").value_or(""));
      if (!thinking_on(body)) continue;
      const auto reasoning = text_member(message, "reasoning_content");
      if (!reasoning)
        return Refusal{REASONING_NOT_PASSED_BACK,
                       "assistant turn " + std::to_string(i) + " has no reasoning_content"};
      for (const auto& tool_call : message["tool_calls"]) {
        auto given = reasoning_by_call_.find(text_member(tool_call, "id").value_or(""));
        if (given != reasoning_by_call_.end() && given->second && *given->second != *reasoning)
          return Refusal{REASONING_NOT_PASSED_BACK, "assistant turn " + std::to_string(i) +
                                                        " carries \"" + *reasoning +
                                                        "\" instead of \"" + *given->second + "\""};
      }
    }
    if (!awaited.empty())
      return Refusal{"An assistant message with 'tool_calls' must be followed by tool messages "
                     "responding to each 'tool_call_id'.",
                     "the conversation ends before every call was answered"};
    return std::nullopt;
  }

  PeerResponse handle(const PeerRequest& request) {
    std::lock_guard lock(mutex_);
    Exchange exchange;
    exchange.body = json_file::parse(request.body).value_or(Json());
    auto answer = [&](PeerResponse response, std::string refusal = {}) {
      exchange.status = response.status;
      exchange.refusal = std::move(refusal);
      exchanges_.push_back(exchange);
      return response;
    };
    if (request.method != "POST" || request.target != "/chat/completions")
      return answer(error(404, "invalid_request_error", "Not Found"), request.target);
    if (request.header("authorization") != std::string("Bearer ") + API_KEY)
      return answer(error(401, "authentication_error", "Authentication Fails (no such user)"),
                    "authorization: " + request.header("authorization"));
    if (!exchange.body.is_object())
      return answer(error(400, "invalid_request_error", "invalid JSON body"), "body not JSON");
    if (auto refusal = refusal_of(exchange.body))
      return answer(error(400, "invalid_request_error", refusal->message), refusal->detail);
    if (turns_.empty())
      return answer(error(500, "api_error", "the test scripted no further answer"),
                    "unscripted request");

    const ModelTurn turn = turns_.front();
    turns_.pop_front();
    const bool thinking = thinking_on(exchange.body);
    Json message = {{"role", "assistant"}, {"content", turn.content.value_or("")}};
    if (thinking && turn.reasoning) message["reasoning_content"] = *turn.reasoning;
    if (!turn.calls.empty()) {
      Json tool_calls = Json::array();
      for (const auto& wanted : turn.calls) {
        const std::string id = "call_" + std::to_string(++calls_made_);
        reasoning_by_call_[id] = thinking ? turn.reasoning : std::nullopt;
        tool_calls.push_back(Json{
            {"id", id},
            {"type", "function"},
            {"function", {{"name", wanted["name"]}, {"arguments", wanted["arguments"].dump()}}}});
      }
      message["tool_calls"] = std::move(tool_calls);
    }
    return answer(PeerResponse::json(
        200, Json{{"id", "chatcmpl-" + std::to_string(exchanges_.size() + 1)},
                  {"object", "chat.completion"},
                  {"created", 1767225600},
                  {"model", exchange.body["model"]},
                  {"choices", Json::array({Json{{"index", 0},
                                                {"message", std::move(message)},
                                                {"logprobs", nullptr},
                                                {"finish_reason", turn.finish_reason}}})},
                  {"usage",
                   {{"prompt_tokens", 100}, {"completion_tokens", 20}, {"total_tokens", 120}}}}));
  }

  mutable std::mutex mutex_;
  std::deque<ModelTurn> turns_;
  // The reasoning the model gave with each tool call it made; none when it gave none.
  std::map<std::string, std::optional<std::string>> reasoning_by_call_;
  int calls_made_ = 0;
  std::vector<Exchange> exchanges_;
  HttpPeer http_; // last: stops serving before the state above goes
};

std::vector<std::pair<std::string, std::string>>
chat_settings(const DeepSeekPeer& model, std::vector<std::pair<std::string, std::string>> more) {
  more.emplace_back("DEEPSEEK_API_KEY", API_KEY);
  more.emplace_back("DEEPSEEK_BASE_URL", model.base_url());
  return more;
}

// The assistant turns with tool calls, in order.
std::vector<Json> tool_turns(const Json& body) {
  std::vector<Json> out;
  for (const auto& message : body["messages"])
    if (message.value("role", "") == "assistant" && message.contains("tool_calls"))
      out.push_back(message);
  return out;
}

TEST(DeepSeekThinkingPeer, ScriptToolRoundsCarryTheirReasoningBack) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> settings;
    bool thinking;
    std::optional<std::string> effort;
  } cases[] = {
      // Nothing set: the service thinks by default.
      {"settings_left_empty", {}, true, std::nullopt},
      {"maximum_effort",
       {{"DEEPSEEK_THINKING_TYPE", "enabled"}, {"DEEPSEEK_REASONING_EFFORT", "max"}},
       true,
       "max"},
      {"thinking_switched_off", {{"DEEPSEEK_THINKING_TYPE", "disabled"}}, false, std::nullopt},
      // The setting as a user may type it; the service takes only its two lower-case words.
      {"switched_off_in_capitals", {{"DEEPSEEK_THINKING_TYPE", " Disabled "}}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeepSeekPeer model;
    HttpPeer pages([](const PeerRequest&) {
      return PeerResponse{200, "text/html; charset=utf-8",
                          "<html><head><title>灯塔档案</title></head><body><p>灯塔建于清朝末年，"
                          "守塔人一家三代在这里值守，每天日落前点亮灯火。</p></body></html>"};
    });
    PeerHome home(chat_settings(model, c.settings));
    const std::string page = pages.base_url() + "/lighthouse";
    model.script({
        // A tool round whose answer had no reasoning at all: it still goes back, empty.
        calls(Json::array({call("douyin_topic_scorer", {{"topic", TOPIC}})}), std::nullopt),
        says(R"({"tool": "douyin_topic_scorer", "total_score": 4.2, "verdict": "建议生成"})"),
        calls(Json::array({call("read_url", {{"url", page}})}), "先读材料里的链接。"),
        says(SCRIPT, "可以动笔了。"),
    });

    std::vector<Json> references;
    std::string draft;
    try {
      draft = generate_content_md(TOPIC, "写灯塔的故事，参考 " + page,
                                  {.template_key = std::string(PEER_CHANNEL)},
                                  {.search_references = &references});
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what() << "\n" << model.refusals();
      continue;
    }
    EXPECT_THAT(draft, StartsWith("# 灯塔往事"));
    const auto exchanges = model.exchanges();
    ASSERT_EQ(exchanges.size(), 4u) << model.refusals();
    // The content tool asks in a conversation of its own, with thinking off.
    EXPECT_EQ(exchanges[1].body["thinking"], (Json{{"type", "disabled"}}));
    for (std::size_t i : {0u, 2u, 3u}) {
      const Json& body = exchanges[i].body;
      EXPECT_EQ(body["thinking"].value("type", ""), c.thinking ? "enabled" : "disabled") << i;
      if (c.effort) {
        EXPECT_EQ(body.value("reasoning_effort", Json()), Json(*c.effort)) << i;
      }
    }
    const auto rounds = tool_turns(exchanges[3].body);
    ASSERT_EQ(rounds.size(), 2u);
    if (c.thinking) {
      EXPECT_EQ(rounds[0].value("reasoning_content", Json()), Json(""));
      EXPECT_EQ(rounds[1].value("reasoning_content", Json()), Json("先读材料里的链接。"));
    }
    ASSERT_EQ(references.size(), 1u);
    EXPECT_EQ(references[0].value("title", ""), "灯塔档案");
  }
}

TEST(DeepSeekThinkingPeer, ContentToolsAskWithThinkingSwitchedOff) {
  struct Case {
    const char* name;
    std::function<Json()> run;
  } cases[] = {
      {"topic_scorer", [] { return douyin_topic_scorer(TOPIC, "灯塔的材料", PEER_CHANNEL); }},
      {"script_doctor", [] { return script_viral_doctor(SCRIPT, PEER_CHANNEL, "灯塔的材料"); }},
      {"title_cover_ab",
       [] { return title_cover_ab_generator(SCRIPT, PEER_CHANNEL, "douyin", 4); }},
      {"post_publish_replay",
       [] { return post_publish_replay(TOPIC, PEER_CHANNEL, SCRIPT, Json::array(), "播放 1200"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeepSeekPeer model;
    // The user's settings think hard for scripts; the tools must still switch it off.
    PeerHome home(chat_settings(
        model, {{"DEEPSEEK_THINKING_TYPE", "enabled"}, {"DEEPSEEK_REASONING_EFFORT", "max"}}));
    model.script({says(R"({"verdict": "模型的判断"})", "不该出现的思考")});

    const Json result = c.run();
    EXPECT_EQ(result.value("model_used", Json()), Json(true)) << result.dump();
    const auto exchanges = model.exchanges();
    ASSERT_EQ(exchanges.size(), 1u) << model.refusals();
    EXPECT_EQ(exchanges[0].body["thinking"], (Json{{"type", "disabled"}}));
  }
}

TEST(DeepSeekJsonOutputPeer, BlankAnswerWithStopIsAskedOnceMore) {
  // JSON output may come back as nothing but spaces with finish_reason "stop".
  const ModelTurn blank{"  \n ", "想一想", Json::array(), "stop"};
  const ModelTurn object = says(R"({"changed": false, "issues": [], "content_md": ""})", "通过");
  struct Case {
    const char* name;
    std::vector<ModelTurn> answers;
    const char* status;
  } cases[] = {
      {"second_answer_holds_the_object", {blank, object}, "passed"},
      {"blank_twice_keeps_the_draft", {blank, blank, object}, "failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeepSeekPeer model;
    PeerHome home(chat_settings(model, {}));
    model.script(c.answers);

    const ReviewOutcome outcome = review_content_md_against_prompt(
        SCRIPT, "灯塔的材料", {.template_key = std::string(PEER_CHANNEL)});
    EXPECT_EQ(outcome.record.value("status", ""), c.status) << outcome.record.dump();
    EXPECT_EQ(outcome.text, text::strip(SCRIPT));
    const auto exchanges = model.exchanges();
    ASSERT_EQ(exchanges.size(), 2u) << model.refusals();
    EXPECT_EQ(exchanges[0].body["response_format"], (Json{{"type", "json_object"}}));
    EXPECT_EQ(exchanges[1].body, exchanges[0].body);
  }
}

} // namespace
} // namespace tellvane::authoring
