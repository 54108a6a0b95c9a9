// The web search against the simulator's search services: which provider is asked, what it is
// sent, what the model reads back, and the texts of every way a search can come to nothing.

#include "authoring/doubao_search.h"
#include "authoring/reference_text.h"
#include "authoring/simulated_services.h"
#include "authoring/tavily_search.h"
#include "authoring/web_search.h"
#include "common/temp_dir.h"
#include "storage/config.h"

#include <fmt/format.h>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tellvane::authoring {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::ScopedEnv;
using ::testing::StartsWith;

constexpr const char* QUERY = "城市灯塔";
constexpr const char* DOUBAO_KEY = "sk-doubao-secret-1234";

class SearchAgainstCloudSim : public testing::SimulatedServices {
protected:
  static void SetUpTestSuite() {
    SimulatedServices::SetUpTestSuite();
    home_ = new testing::TempDir();
    testing::make_channel(home_->path() / "模板文件", "频道甲");
  }
  static void TearDownTestSuite() {
    SimulatedServices::TearDownTestSuite();
    delete home_;
  }

  void SetUp() override {
    SimulatedServices::SetUp();
    settings_.clear();
    env_.set("VIDEO_MAKER_HOME", home_->path().string());
    sim_->export_variables(env_);
    config::load();
  }

  void settings(const std::vector<std::pair<std::string, std::string>>& values) {
    settings_.apply(values);
  }
  static std::string base() { return sim_->base_url(); }

  static inline testing::TempDir* home_ = nullptr;
  testing::IsolatedSettings settings_;
  ScopedEnv& env_ = settings_.env;
};

// --- provider choice and fallback --------------------------------------------------------------

TEST_F(SearchAgainstCloudSim, TheProviderIsChosenFromTheSettingsAndDuckDuckGoStandsIn) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> settings;
    std::function<void()> arrange;
    std::string text_start; // or the whole text when no references are expected
    std::string source;     // of the references; empty for none
  } cases[] = {
      {"tavily_key_without_choice",
       {{"TAVILY_API_KEY", "tvly-test"}},
       [] {},
       "### Tavily 搜索: 城市灯塔\n1. [相关度 ",
       "Tavily"},
      {"doubao_chosen_over_tavily_key",
       {{"SEARCH_PROVIDER", "Doubao"},
        {"TAVILY_API_KEY", "tvly-test"},
        {"DOUBAO_SEARCH_API_KEY", DOUBAO_KEY}},
       [] {},
       "### 豆包搜索 搜索: 城市灯塔\n1. [相关度 0.91] ",
       "豆包搜索"},
      {"no_key_falls_back",
       {},
       [] {},
       "（豆包搜索 未取得可用结果，已自动改用 DuckDuckGo。）\n### DuckDuckGo 搜索: 城市灯塔\n1. "
       "城市灯塔：最新进展与官方数据\n   " +
           base() + "/pages/report\n",
       "DuckDuckGo"},
      {"provider_error_falls_back",
       {{"DOUBAO_SEARCH_API_KEY", DOUBAO_KEY}},
       [] {
         sim_->add_fault(
             Json{{"service", "doubao_search"}, {"kind", "search_error"}, {"status", 403}});
       },
       "（豆包搜索 未取得可用结果，已自动改用 DuckDuckGo。）\n### DuckDuckGo 搜索: ",
       "DuckDuckGo"},
      {"nothing_anywhere",
       {{"TAVILY_API_KEY", "tvly-test"}},
       [] {
         search_results("tavily", Json::array());
         search_results("duckduckgo", Json::array());
       },
       "Tavily 未取得可用结果：（Tavily 无返回条目标题与摘要。）\n（DuckDuckGo "
       "无文本结果，可换一个查询词重试。）",
       ""},
      {"missing_key_and_no_fallback_hits",
       {{"SEARCH_PROVIDER", "doubao"}, {"TAVILY_API_KEY", "tvly-test"}},
       [] { search_results("duckduckgo", Json::array()); },
       "豆包搜索 未取得可用结果：未配置 DOUBAO_SEARCH_API_KEY\n（DuckDuckGo "
       "无文本结果，可换一个查询词重试。）",
       ""},
      {"everything_fails",
       {{"SEARCH_PROVIDER", "tavily"}, {"TAVILY_API_KEY", "wrong-key"}},
       [] {
         sim_->add_fault(Json{{"service", "duckduckgo"}, {"kind", "http_status"}, {"status", 500}});
       },
       "搜索失败：Tavily=business: HTTP 401：Unauthorized: missing or invalid API "
       "key.；DuckDuckGo=transient: HTTP 500",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    for (const auto& [name, value] : c.settings)
      env_.set(name, value);
    config::reload_runtime_config();
    c.arrange();
    const WebSearchResult found = run_web_search_with_references(std::string("  ") + QUERY + "\n");
    if (c.source.empty()) {
      EXPECT_EQ(found.text, c.text_start);
      EXPECT_TRUE(found.references.empty());
    } else {
      EXPECT_THAT(found.text, StartsWith(c.text_start));
      ASSERT_FALSE(found.references.empty());
      for (const auto& reference : found.references)
        EXPECT_EQ(reference.source, c.source);
      EXPECT_EQ(found.references[0].query, QUERY);
    }
    EXPECT_THAT(found.text, Not(HasSubstr(DOUBAO_KEY)));
  }
}

TEST_F(SearchAgainstCloudSim, AnEmptyQueryAsksNobody) {
  settings({{"TAVILY_API_KEY", "tvly-test"}});
  const WebSearchResult found = run_web_search_with_references(" \u3000 ");
  EXPECT_EQ(found.text, "（空查询。）");
  EXPECT_TRUE(found.references.empty());
  EXPECT_TRUE(sim_->requests().empty());
  EXPECT_EQ(run_web_search(""), "（空查询。）");
}

// --- Tavily --------------------------------------------------------------------------------------

TEST_F(SearchAgainstCloudSim, TavilyIsAskedForPageTextAndTheCategoryInForce) {
  settings({{"TAVILY_API_KEY", "tvly-test"}, {"TAVILY_TOPIC", "finance"}});
  const WebSearchResult found = run_web_search_with_references(QUERY, std::string(" NEWS "), 25);
  ASSERT_EQ(found.references.size(), 3u);
  run_web_search_with_references(QUERY, std::string("sports"), 0);

  const auto sent = sim_->requests_of("tavily");
  ASSERT_EQ(sent.size(), 2u);
  Json body = sent[0]["body"];
  EXPECT_THAT(body["api_key"].get<std::string>(), StartsWith("sha256:")) << "the key is sent";
  body.erase("api_key");
  EXPECT_EQ(body, (Json{{"query", QUERY},
                        {"topic", "news"},
                        {"search_depth", "basic"},
                        {"max_results", 10},
                        {"include_usage", true},
                        {"include_raw_content", "markdown"}}));
  EXPECT_EQ(sent[1]["body"]["topic"], "finance") << "an unknown override leaves the setting";
  EXPECT_EQ(sent[1]["body"]["max_results"], 1);

  const SearchReference& first = found.references[0];
  EXPECT_EQ(first.title, "城市灯塔：最新进展与官方数据");
  EXPECT_EQ(first.url, base() + "/pages/report");
  ASSERT_TRUE(first.score);
  EXPECT_DOUBLE_EQ(*first.score, 0.91);
  EXPECT_FALSE(first.low_confidence);
  // The page text, cleaned (its short heading line goes), not the summary.
  EXPECT_EQ(first.content,
            "关于城市灯塔的综合报道，汇总了主管部门发布的数据与各方回应。\n"
            "报道指出，相关数据在过去一年持续变化，业内人士建议读者以官方发布为准。");
  EXPECT_EQ(first.snippet, shorten_snippet(first.content));
  EXPECT_THAT(found.text, HasSubstr("1. [相关度 0.91] 城市灯塔：最新进展与官方数据\n   " + base() +
                                    "/pages/report\n   关于城市灯塔的综合报道"));
}

TEST_F(SearchAgainstCloudSim, TavilyKeepsTheBestFewWhenTooFewScoreHigh) {
  settings({{"TAVILY_API_KEY", "tvly-test"}});
  Json list = Json::array();
  for (double score : {0.3, 0.9, 0.5, 0.6, 0.4})
    list.push_back(Json{{"title", fmt::format("城市灯塔 {}", score)},
                        {"url", "https://example.com/" + std::to_string(score)},
                        {"content", "关于城市灯塔的一段足够长的摘要文字，超过二十个字。"},
                        {"score", score}});
  list.push_back(Json{{"url", "https://example.com/untitled"},
                      {"content", "没有标题，但正文说的是城市灯塔"},
                      {"score", "0.52"}});
  search_results("tavily", list);
  const WebSearchResult found = run_web_search_with_references(QUERY);
  ASSERT_EQ(found.references.size(), 3u);
  // Only two reach the threshold, so the best three stay, the untitled one named by its place.
  EXPECT_EQ(found.references[0].title, "城市灯塔 0.9");
  EXPECT_EQ(found.references[1].title, "城市灯塔 0.6");
  EXPECT_EQ(found.references[2].title, "结果3");
  for (const auto& reference : found.references)
    EXPECT_TRUE(reference.low_confidence);
  EXPECT_THAT(found.text, StartsWith("### Tavily 搜索: 城市灯塔\n" +
                                     std::string(LOW_CONFIDENCE_NOTE) + "\n1. "));
}

TEST_F(SearchAgainstCloudSim, TavilyFailuresAreErrorsWithoutTheKey) {
  settings({{"TAVILY_API_KEY", "tvly-secret-key"}});
  sim_->add_fault(Json{{"service", "tavily"}, {"kind", "http_status"}, {"status", 502}});
  sim_->add_fault(Json{{"service", "tavily"},
                       {"kind", "bad_body"},
                       {"status", 401},
                       {"body", R"({"detail": {"error": "Invalid key tvly-secret-key."}})"}});
  sim_->add_fault(Json{{"service", "tavily"}, {"kind", "bad_body"}, {"status", 200}});
  const std::pair<const char*, ErrorKind> expected[] = {
      {"HTTP 502：{ \"error\": \"injected failure\" }", ErrorKind::transient},
      {"HTTP 401：Invalid key ***.", ErrorKind::business},
      {"Tavily 响应不是合法 JSON 对象", ErrorKind::transient},
  };
  for (const auto& [message, kind] : expected) {
    try {
      tavily_search(QUERY, "general", 5);
      ADD_FAILURE() << "expected " << message;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), message);
      EXPECT_EQ(e.kind(), kind) << message;
    }
  }
}

// --- Doubao search -----------------------------------------------------------------------------

TEST_F(SearchAgainstCloudSim, DoubaoIsSentTheQueryTheCountAndTheCategoryOptions) {
  settings({{"DOUBAO_SEARCH_API_KEY", DOUBAO_KEY}});
  std::string long_query;
  for (int i = 0; i < 60; ++i)
    long_query += "灯塔";
  doubao_search(long_query, "news", 80);
  doubao_search(QUERY, "finance", 0);
  doubao_search(QUERY, "general", 7);

  const auto sent = sim_->requests_of("doubao_search");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_THAT(sent[0]["headers"]["authorization"].get<std::string>(), StartsWith("sha256:"));
  EXPECT_EQ(sent[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(sent[0]["body"],
            (Json{{"Query", text::cp_cut(long_query, 100)},
                  {"SearchType", "web"},
                  {"Count", 50},
                  {"Filter", {{"NeedContent", true}, {"NeedUrl", true}, {"TimeRange", "OneWeek"}}},
                  {"QueryControl", {{"QueryRewrite", true}}},
                  {"ContentFormats", "markdown"}}));
  EXPECT_EQ(sent[1]["body"]["Count"], 1);
  EXPECT_EQ(sent[1]["body"]["Industry"], "finance");
  EXPECT_FALSE(sent[1]["body"]["Filter"].contains("TimeRange"));
  EXPECT_FALSE(sent[2]["body"].contains("Industry"));
  EXPECT_FALSE(sent[2]["body"]["Filter"].contains("TimeRange"));
}

TEST_F(SearchAgainstCloudSim, DoubaoEntriesKeepTheServicesOrderAndFields) {
  settings({{"DOUBAO_SEARCH_API_KEY", DOUBAO_KEY}});
  search_results(
      "doubao_search",
      Json::array(
          {Json{{"Title", "低分在前"},
                {"Url", "https://a.example/1"},
                {"Summary", "[首页](https://a.example/) 摘要里的导航链接会被去掉，正文留下"},
                {"Content", "正文太短"},
                {"RankScore", 0.2},
                {"PublishTime", "2026-01-01"},
                {"SiteName", "甲站"},
                {"AuthInfoDes", ""}},
           "not an entry",
           Json{{"URL", "https://b.example/2"},
                {"Snippet", "第三条只有片段文字，长度也超过了二十个字符的样子"},
                {"RankScore", -1}},
           Json{{"Title", "超出条数"}}}));
  const WebSearchResult found = doubao_search(QUERY, "general", 3);
  ASSERT_EQ(found.references.size(), 2u);
  const SearchReference& first = found.references[0];
  EXPECT_EQ(first.title, "低分在前");
  EXPECT_EQ(first.content, "摘要里的导航链接会被去掉，正文留下")
      << "a short page falls back to the summary";
  EXPECT_EQ(first.snippet, "摘要里的导航链接会被去掉，正文留下");
  EXPECT_EQ(first.score, 0.2);
  EXPECT_EQ(first.to_json()["published_date"], "2026-01-01");
  EXPECT_EQ(first.to_json()["site_name"], "甲站");
  EXPECT_FALSE(first.to_json().contains("auth_info"));
  const SearchReference& third = found.references[1];
  EXPECT_EQ(third.title, "结果3") << "named by its place in the service's list";
  EXPECT_EQ(third.url, "https://b.example/2");
  EXPECT_FALSE(third.score);
  EXPECT_EQ(third.content, "第三条只有片段文字，长度也超过了二十个字符的样子");

  search_results("doubao_search", Json::array());
  const WebSearchResult none = doubao_search(QUERY, "general", 3);
  EXPECT_EQ(none.text, "（豆包搜索无返回条目，请换查询词重试。）");
  EXPECT_TRUE(none.references.empty());
}

TEST_F(SearchAgainstCloudSim, DoubaoFailuresSayWhatTheServiceSaidButNeverTheKey) {
  settings({{"DOUBAO_SEARCH_API_KEY", DOUBAO_KEY}});
  const auto fault = [](int status, const std::string& body) {
    return [status, body] {
      sim_->add_fault(Json{
          {"service", "doubao_search"}, {"kind", "bad_body"}, {"status", status}, {"body", body}});
    };
  };
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string query;
    std::string message_start;
  } cases[] = {
      {"error_status_with_error_object",
       [] {
         sim_->add_fault(Json{{"service", "doubao_search"},
                              {"kind", "search_error"},
                              {"status", 403},
                              {"code", "AccessDenied"},
                              {"message", std::string("key ") + DOUBAO_KEY + " is not allowed"}});
       },
       QUERY, "HTTP 403；AccessDenied；key *** is not allowed；RequestId=sim-req-"},
      {"error_object_in_a_successful_answer",
       [] {
         sim_->add_fault(Json{{"service", "doubao_search"},
                              {"kind", "search_error"},
                              {"status", 200},
                              {"code", "InvalidParameter"},
                              {"message", "Count out of range"}});
       },
       QUERY, "InvalidParameter；Count out of range；RequestId=sim-req-"},
      {"top_level_fields",
       fault(429, R"({"Code": "Throttled", "Message": "slow down", "RequestId": "r9"})"), QUERY,
       "HTTP 429；Throttled；slow down；RequestId=r9"},
      {"request_id_spelled_ID", fault(400, R"({"ResponseMetadata": {"RequestID": "r7"}})"), QUERY,
       "HTTP 400；RequestId=r7"},
      {"plain_error_status",
       [] {
         sim_->add_fault(
             Json{{"service", "doubao_search"}, {"kind", "http_status"}, {"status", 503}});
       },
       QUERY, "HTTP 503"},
      {"html_error_page", fault(502, "<html>Bad Gateway</html>"), QUERY,
       "HTTP 502；响应不是合法 JSON"},
      {"not_json", fault(200, "oops"), QUERY, "响应不是合法 JSON"},
      {"json_not_an_object", fault(200, "[1, 2]"), QUERY, "响应 JSON 不是对象"},
      {"no_result", fault(200, R"({"ResponseMetadata": {"RequestId": "r1"}})"), QUERY,
       "响应缺少 Result 对象"},
      {"web_results_not_a_list", fault(200, R"({"Result": {"WebResults": "x"}})"), QUERY,
       "Result.WebResults 格式错误"},
      {"no_recognisable_entry",
       [] {
         search_results("doubao_search", Json::array({1, "x"}));
       },
       QUERY, "WebResults 中没有可识别的网页条目"},
      {"blank_query", [] {}, " \t", "查询词不能为空"},
      {"no_connection",
       [this] {
         settings({{"DOUBAO_SEARCH_URL", "http://127.0.0.1:1/search_api/web_search"}});
       },
       QUERY, "网络连接失败："},
      {"no_key",
       [this] {
         settings({{"DOUBAO_SEARCH_API_KEY", " "}});
       },
       QUERY, "未配置 DOUBAO_SEARCH_API_KEY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    settings({{"DOUBAO_SEARCH_API_KEY", DOUBAO_KEY}});
    c.arrange();
    try {
      const auto found = doubao_search(c.query, "general", 5);
      ADD_FAILURE() << "no failure; text: " << found.text;
    } catch (const DoubaoSearchError& e) {
      EXPECT_THAT(e.what(), StartsWith(c.message_start));
      EXPECT_THAT(e.what(), Not(HasSubstr(DOUBAO_KEY)));
    }
  }
}

} // namespace
} // namespace tellvane::authoring
