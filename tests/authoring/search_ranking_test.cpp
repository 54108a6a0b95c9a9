// Ranking and filtering of Tavily results, the reference record and the tool text: pure rules,
// no network.

#include "authoring/search_reference.h"
#include "authoring/tavily_ranking.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tellvane::authoring {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The ten-token case yields only its first eight tokens, so at most eight terms are kept, in query
// order. A query of spaces alone yields no terms.
TEST(QueryTerms, KeepsCjkRunsAndLatinTokensWithoutStopWords) {
  struct Case {
    const char* query;
    std::vector<std::string> terms;
  } cases[] = {
      {"为什么 新能源 2024 销量", {"新能源", "2024", "销量"}},
      // Case-folded before the stop-word and duplicate tests.
      {"Tesla tesla TESLA 特斯拉 Latest NEWS", {"tesla", "特斯拉"}},
      // Single characters are no terms, in either script.
      {"A股 车 x 行情", {"行情"}},
      {"GPT-4o 的 v1.2_beta 发布", {"gpt-4o", "v1.2_beta", "发布"}},
      // A stop word inside a longer run does not split it.
      {"最新消息", {"最新消息"}},
      {"a1 b2 c3 d4 e5 f6 g7 h8 i9 j10", {"a1", "b2", "c3", "d4", "e5", "f6", "g7", "h8"}},
      {"   ", {}},
  };
  for (const auto& c : cases)
    EXPECT_THAT(query_terms(c.query), ElementsAreArray(c.terms)) << c.query;
}

TEST(DomainRules, HostCredibilityAndAuthority) {
  struct Case {
    const char* url;
    const char* domain;
    double credibility;
  } cases[] = {
      {"https://www.Caixin.com/2024-01-01/x.html", "caixin.com", 0.9},
      {"http://user:pw@WWW.sse.com.cn:8080/a", "sse.com.cn", 0.9},
      {"https://www.miit.gov.cn/zwgk/", "miit.gov.cn", 1.0},
      {"https://cs.stanford.edu/", "cs.stanford.edu", 1.0},
      {"//finance.qq.com/a", "finance.qq.com", 0.6},
      // Plain substring tests: "ir" inside "fair" is enough.
      {"https://fair.example/", "fair.example", 0.6},
      // Trusted hosts are matched as they are, not as parents of other hosts.
      {"https://m.caixin.com/m/", "m.caixin.com", 0.2},
      {"https://example.com/", "example.com", 0.2},
      {"https://[::1]:8080/x", "::1", 0.2},
      {"example.com/no-scheme", "", 0.0},
      {"", "", 0.0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(domain_of(c.url), c.domain) << c.url;
    // Credibility is computed from the result of domain_of, so a wrong domain also fails this
    // check.
    EXPECT_DOUBLE_EQ(domain_credibility(domain_of(c.url)), c.credibility) << c.url;
  }
}

// The default URL is on example.com, which gets only the lowest host credibility, so unless a case
// passes its own URL, only score, title and content decide the outcome.
TavilyResult result(double score, std::string title, std::string url = "https://example.com/p",
                    std::string content = "", std::string published_date = "") {
  TavilyResult r;
  r.score = score;
  r.title = std::move(title);
  r.url = std::move(url);
  r.content = std::move(content);
  r.published_date = std::move(published_date);
  return r;
}

// Both query words are terms. Together the cases show a score of 0.7 is let through without any
// term while 0.3 is not, and that a title with "公告", an "announcement" path segment matched
// regardless of case, or a trusted host passes without a term.
TEST(RelevanceFilter, DropsOnlyUnrelatedResultsFromOrdinarySites) {
  const auto terms = query_terms("新能源 销量");
  struct Case {
    const char* name;
    TavilyResult result;
    bool passes;
  } cases[] = {
      {"announcement_title", result(0.3, "某公司发布公告"), true},
      {"unrelated_ordinary_site", result(0.3, "天气预报"), false},
      {"high_score", result(0.7, "天气预报"), true},
      {"term_in_title", result(0.3, "新能源车型盘点"), true},
      {"term_in_summary", result(0.3, "盘点", "https://example.com/p", "今年销量创新高"), true},
      {"authority_path", result(0.3, "盘点", "https://example.com/Announcement/1"), true},
      {"trusted_domain", result(0.3, "盘点", "https://www.yicai.com/x"), true},
      {"news_domain_is_not_enough", result(0.3, "盘点", "https://dailynews.example/x"), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(passes_relevance_filter(c.result, terms), c.passes) << c.name;
  EXPECT_TRUE(passes_relevance_filter(result(0.1, "天气预报"), query_terms("为什么")))
      << "a query of stop words has no terms, so nothing is filtered";

  // The page text, when there is one, is what the content test reads.
  TavilyResult with_page = result(0.3, "盘点", "https://example.com/p", "新能源销量");
  // The summary alone holds both terms and would pass, so the failure shows the raw page replaces
  // the summary in the test rather than adding to it.
  with_page.raw_content = "与查询无关的正文";
  EXPECT_FALSE(passes_relevance_filter(with_page, terms));
}

// Dates come back as seconds since the Unix epoch, so one day after the epoch reads as 86400. A
// time with no zone is taken as UTC, a "+08:00" or "-0500" offset is subtracted to reach UTC, and
// ".250" adds a quarter second.
TEST(PublishedDate, ReadsIsoDateTimesAndPlainDates) {
  const auto day = parse_published_date("1970-01-02");
  ASSERT_TRUE(day);
  EXPECT_DOUBLE_EQ(*day, 86400.0);
  const auto utc = parse_published_date("2024-03-05T02:00:00Z");
  ASSERT_TRUE(utc);
  const std::pair<const char*, double> same_moment[] = {
      {"2024-03-05T10:00:00+08:00", 0},   {"2024-03-05T02:00:00", 0},
      {"2024-03-05 02:00:00.250Z", 0.25}, {"2024-03-04T21:00:00-0500", 0},
      {"2024-03-05t02:00:00z", 0},
  };
  for (const auto& [text, offset] : same_moment) {
    const auto parsed = parse_published_date(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_DOUBLE_EQ(*parsed, *utc + offset) << text;
  }
  // A plain date is UTC midnight, two hours before 02:00Z. The last form shows that a clock time
  // and words after a slash date are not read: it still gives midnight, not 08:00.
  const auto midnight = *utc - 2 * 3600;
  for (const char* text : {"2024-03-05", "2024/03/05", "2024.3.5", "2024/03/05 08:00 北京时间"}) {
    const auto parsed = parse_published_date(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_DOUBLE_EQ(*parsed, midnight) << text;
  }
  // Rejected inputs: an HTTP-style date, impossible days and months, mixed separators and relative
  // words all give no value rather than a guess.
  for (const char* text :
       {"", "Tue, 05 Mar 2024 02:00:00 GMT", "2024-02-30", "2024-13-01", "2024/03-05", "昨天"})
    EXPECT_FALSE(parse_published_date(text)) << text;
}

// With now at 2026-01-10, the ages are 3, 7, 21, 223, 731 and 1470 days. At 731 days only "news"
// turns negative, at -0.2, while "general" and "finance" still get 0.05. An unreadable date gives
// no bonus in either direction.
TEST(RecencyBonus, FavoursFreshNewsAndPenalisesOldNews) {
  const double now = *parse_published_date("2026-01-10T00:00:00Z");
  struct Case {
    const char* date;
    const char* category;
    double bonus;
  } cases[] = {
      {"2026-01-07", "news", 0.3},                                   // 3 days
      {"2026-01-03", "news", 0.3},                                   // exactly 7 days
      {"2025-12-20", "news", 0.15},                                  // 21 days
      {"2025-06-01", "news", 0.05},    {"2024-01-10", "news", -0.2}, // 2 years
      {"2024-01-10", "general", 0.05}, {"2024-01-10", "finance", 0.05},
      {"2022-01-01", "general", 0.0}, // beyond 1095 days
      {"2026-02-01", "news", 0.3},    // a date in the future is fresh
      {"sometime", "news", 0.0},       {"", "news", 0.0},
  };
  for (const auto& c : cases)
    EXPECT_DOUBLE_EQ(recency_bonus(c.date, c.category, now), c.bonus)
        << c.date << " " << c.category;
}

// Only the service scores are read, in ranked order, so ElementsAre checks both what was kept and
// its sequence.
std::vector<double> scores(const RankedResults& ranked) {
  std::vector<double> out;
  for (const auto& r : ranked.results)
    out.push_back(r.score);
  return out;
}

// Each block gives a fresh input. The threshold is 0.55, the fallback keeps the three highest, and
// the reported score stays the service's own even after the bonuses have reordered the results.
TEST(RankTavilyResults, ThresholdFallbackFilterAndOrder) {
  const double now = *parse_published_date("2026-01-10T00:00:00Z");
  {
    // Only two reach 0.55: the three best go on, marked as low confidence.
    const auto ranked = rank_tavily_results({result(0.4, "新能源 四"), result(0.9, "新能源 一"),
                                             result(0.3, "新能源 五"), result(0.6, "新能源 二"),
                                             result(0.5, "新能源 三")},
                                            "新能源", "general", now);
    EXPECT_TRUE(ranked.low_confidence);
    EXPECT_THAT(scores(ranked), ElementsAre(0.9, 0.6, 0.5));
  }
  {
    // Enough above the threshold, the unrelated one is filtered out, not low confidence.
    const auto ranked = rank_tavily_results({result(0.6, "新能源 a"), result(0.65, "天气"),
                                             result(0.58, "新能源 b"), result(0.56, "新能源 c")},
                                            "新能源", "general", now);
    EXPECT_FALSE(ranked.low_confidence);
    EXPECT_THAT(scores(ranked), ElementsAre(0.6, 0.58, 0.56));
  }
  {
    // Nothing passes the filter: the kept set stays, as low confidence.
    const auto ranked =
        rank_tavily_results({result(0.6, "天气 a"), result(0.62, "天气 b"), result(0.64, "天气 c")},
                            "新能源", "general", now);
    EXPECT_TRUE(ranked.low_confidence);
    EXPECT_THAT(scores(ranked), ElementsAre(0.64, 0.62, 0.6));
  }
  {
    // A fresh report on a trusted site overtakes a slightly better scored old blog post.
    const auto ranked = rank_tavily_results(
        {result(0.80, "新能源 博客", "https://blog.example/p", "", "2020-01-01"),
         result(0.75, "新能源 报道", "https://www.cls.cn/detail/1", "", "2026-01-08"),
         result(0.70, "新能源 论坛", "https://bbs.example/p", "", "2026-01-08")},
        "新能源", "news", now);
    EXPECT_FALSE(ranked.low_confidence);
    EXPECT_THAT(scores(ranked), ElementsAre(0.75, 0.70, 0.80));
  }
  {
    // Equal totals keep the service's order.
    auto ranked = rank_tavily_results({result(0.6, "新能源 甲", "https://a.example/1"),
                                       result(0.6, "新能源 乙", "https://b.example/1"),
                                       result(0.6, "新能源 丙", "https://c.example/1")},
                                      "新能源", "general", now);
    ASSERT_EQ(ranked.results.size(), 3u);
    EXPECT_EQ(ranked.results[0].title, "新能源 甲");
    EXPECT_EQ(ranked.results[2].title, "新能源 丙");
  }
}

// A numeric string is parsed. An empty or non-numeric string, null, a missing key and "nan" all
// give 0.0.
TEST(TavilyResultFromJson, ScoresThatAreNotNumbersCountZero) {
  const std::pair<Json, double> cases[] = {
      {Json{{"score", 0.8}}, 0.8},    {Json{{"score", "0.75"}}, 0.75}, {Json{{"score", ""}}, 0.0},
      {Json{{"score", "high"}}, 0.0}, {Json{{"score", nullptr}}, 0.0}, {Json::object(), 0.0},
      {Json{{"score", "nan"}}, 0.0},
  };
  for (const auto& [entry, score] : cases)
    EXPECT_DOUBLE_EQ(TavilyResult::from_json(entry).score, score) << entry.dump();
}

// Empty strings are dropped, both among the fixed fields and among the extra entries. Non-empty
// extras are written at the top level after low_confidence, and the key order is fixed.
TEST(SearchReference, DictionaryFormKeepsValuesOnly) {
  SearchReference full{"豆包搜索",  "灯塔", "标题",
                       "https://a", "摘",   "正文",
                       0.0,         false,  {{"site_name", "站点"}, {"published_date", ""}}};
  EXPECT_EQ(
      full.to_json().dump(),
      R"({"source":"豆包搜索","query":"灯塔","title":"标题","url":"https://a","snippet":"摘",)"
      R"("content":"正文","score":0.0,"low_confidence":false,"site_name":"站点"})");
  SearchReference sparse;
  sparse.source = "原始链接";
  sparse.url = "https://b";
  sparse.low_confidence = true;
  EXPECT_EQ(sparse.to_json().dump(),
            R"({"source":"原始链接","url":"https://b","low_confidence":true})");
}

TEST(FormatSearchReferencesForTool, HeadingNoteEntriesAndFullContent) {
  const std::string long_content(500, 'x');
  std::vector<SearchReference> references(2);
  // Aggregate order: source, query, title, url, snippet, content, score, low_confidence, extras.
  references[0] = {"Tavily", "q", "第一条", "https://a", "短摘要", long_content, 0.8765, true, {}};
  references[1] = {"Tavily", "q", "第二条", "https://b", "只有摘要的条目，摘要本身有二十多个字符长",
                   "",       0.0, false,    {}};
  // The heading names the first reference's source, or "联网" for an empty list. The note appears
  // once because one entry is low confidence. A score of 0.8765 prints as 0.88, and a zero score
  // prints no tag. Content is preferred over the snippet and is not cut at 500 characters, and the
  // snippet is used when content is empty.
  EXPECT_EQ(format_search_references_for_tool("新能源", references),
            "### Tavily 搜索: 新能源\n" + std::string(LOW_CONFIDENCE_NOTE) +
                "\n1. [相关度 0.88] 第一条\n   https://a\n   " + long_content +
                "\n2. 第二条\n   https://b\n   只有摘要的条目，摘要本身有二十多个字符长\n");
  EXPECT_EQ(format_search_references_for_tool("新能源", {}), "### 联网 搜索: 新能源\n(无结果)\n");
}

TEST(RoundScore, RoundsTheBinaryValue) {
  EXPECT_DOUBLE_EQ(round_score(0.87654), 0.8765);
  EXPECT_DOUBLE_EQ(round_score(0.12345), 0.1235); // 0.12345 is stored a little above
  EXPECT_DOUBLE_EQ(round_score(0.30005), 0.3);    // and 0.30005 a little below
}

} // namespace
} // namespace tellvane::authoring
