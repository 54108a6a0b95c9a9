// Tavily's search endpoint as docs.tavily.com documents it, on loopback: POST /search with a
// JSON body, authenticated only by "Authorization: Bearer <key>"; a request without that header
// (a key in the body does not count) is refused with 401 and the documented message.

#include "authoring/tavily_search.h"
#include "peers/loopback_peer.h"
#include "peers/peer_home.h"
#include "support/error.h"
#include "support/json_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mutex>
#include <set>

namespace tellvane::authoring {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::peers::HttpPeer;
using testing::peers::PeerHome;
using testing::peers::PeerRequest;
using testing::peers::PeerResponse;

constexpr const char* ACCOUNT_KEY = "tvly-peer-account";
constexpr const char* UNAUTHORIZED = "Unauthorized: missing or invalid API key.";

class TavilyPeer {
public:
  TavilyPeer() : http_([this](const PeerRequest& request) { return handle(request); }) {}

  std::string search_url() const { return http_.base_url() + "/search"; }
  std::vector<Json> accepted() const {
    std::lock_guard lock(mutex_);
    return accepted_;
  }

private:
  static PeerResponse refuse(int status, const std::string& why) {
    return PeerResponse::json(status, Json{{"detail", {{"error", why}}}});
  }

  // What the endpoint's reference allows; anything else is a 400.
  static std::optional<std::string> invalid(const Json& body) {
    if (!body.is_object()) return "the body is not a JSON object";
    if (!body.contains("query") || !body["query"].is_string() ||
        body["query"].get<std::string>().empty())
      return "query is required";
    static const std::set<std::string> topics = {"general", "news", "finance"};
    if (body.contains("topic") &&
        (!body["topic"].is_string() || !topics.count(body["topic"].get<std::string>())))
      return "Invalid topic";
    static const std::set<std::string> depths = {"basic", "advanced", "fast", "ultra-fast"};
    if (body.contains("search_depth") && (!body["search_depth"].is_string() ||
                                          !depths.count(body["search_depth"].get<std::string>())))
      return "Invalid search_depth";
    if (body.contains("max_results") &&
        (!body["max_results"].is_number_integer() || body["max_results"].get<int>() < 0 ||
         body["max_results"].get<int>() > 20))
      return "max_results must be between 0 and 20";
    if (body.contains("include_raw_content")) {
      const Json& raw = body["include_raw_content"];
      if (!raw.is_boolean() && raw != Json("markdown") && raw != Json("text"))
        return "Invalid include_raw_content";
    }
    return std::nullopt;
  }

  PeerResponse handle(const PeerRequest& request) {
    if (request.method != "POST" || request.target != "/search")
      return refuse(404, "Not Found: " + request.method + " " + request.target);
    if (request.header("authorization") != std::string("Bearer ") + ACCOUNT_KEY)
      return refuse(401, UNAUTHORIZED);
    const Json body = json_file::parse(request.body).value_or(Json());
    if (auto why = invalid(body)) return refuse(400, *why);
    {
      std::lock_guard lock(mutex_);
      accepted_.push_back(body);
    }
    const std::string query = body["query"];
    return PeerResponse::json(
        200, Json{{"query", query},
                  {"answer", nullptr},
                  {"images", Json::array()},
                  {"results",
                   Json::array({Json{{"title", "灯塔的历史 - 海事档案"},
                                     {"url", "https://archive.example.gov.cn/lighthouse"},
                                     {"content", "灯塔建于清朝末年，守塔人三代相传。"},
                                     {"score", 0.91},
                                     {"raw_content",
                                      "# 灯塔的历史\n\n灯塔建于清朝末年，守塔人一家三代在这里值守，"
                                      "每天日落前点亮灯火，为过往船只指路。"}},
                                Json{{"title", "灯塔看守人的一天"},
                                     {"url", "https://news.example.com/keeper"},
                                     {"content", "看守人每天要爬一百级台阶去点灯。"},
                                     {"score", 0.84},
                                     {"raw_content", nullptr}}})},
                  {"response_time", 0.61},
                  {"usage", {{"credits", 1}}},
                  {"request_id", "peer-request-1"}});
  }

  mutable std::mutex mutex_;
  std::vector<Json> accepted_;
  HttpPeer http_;
};

TEST(TavilySearchPeer, AuthenticatesWithTheBearerHeader) {
  struct Case {
    const char* name;
    const char* key;
    bool answered;
  } cases[] = {
      {"the_account_key", ACCOUNT_KEY, true},
      {"a_revoked_key", "tvly-revoked-key", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TavilyPeer tavily;
    PeerHome home({{"TAVILY_API_KEY", c.key}, {"TAVILY_SEARCH_URL", tavily.search_url()}});
    if (c.answered) {
      const WebSearchResult found = tavily_search("灯塔 历史", "news", 5);
      ASSERT_EQ(found.references.size(), 2u) << found.text;
      EXPECT_EQ(found.references[0].url, "https://archive.example.gov.cn/lighthouse");
      EXPECT_THAT(found.references[0].content, HasSubstr("为过往船只指路"));
      ASSERT_EQ(tavily.accepted().size(), 1u);
      const Json sent = tavily.accepted()[0];
      EXPECT_EQ(sent.value("query", ""), "灯塔 历史");
      EXPECT_EQ(sent.value("topic", ""), "news");
      continue;
    }
    try {
      tavily_search("灯塔 历史", "general", 5);
      ADD_FAILURE() << "a refused key gave results";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::business) << "retrying a refused key cannot help";
      EXPECT_THAT(e.what(), HasSubstr("401"));
      EXPECT_THAT(e.what(), HasSubstr(UNAUTHORIZED));
      EXPECT_THAT(e.what(), Not(HasSubstr(c.key)));
    }
    EXPECT_TRUE(tavily.accepted().empty());
  }
}

} // namespace
} // namespace tellvane::authoring
