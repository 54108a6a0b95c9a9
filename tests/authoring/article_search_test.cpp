/*
 * Tests for searching earlier local articles: first the text rules one at a time (query tokens,
 * headings, sentence splitting and ranking, summaries, scores, the local cap, the result's JSON
 * forms and merging), then whole searches over a temporary user home. The home fixture clears the
 * settings keys from the environment, writes channels and a .env, points VIDEO_MAKER_HOME at the
 * folder and only then calls config::load, so every search reads the settings the test wrote. The
 * Search builder gathers ArticleSearchOptions and runs either search_articles, which returns
 * structured results, or run_my_article_search, which returns the tool's JSON text.
 */
#include "authoring/article_search.h"
#include "common/temp_dir.h"
#include "storage/config.h"
#include "support/environment.h"
#include "support/text.h"

#include <chrono>
#include <ctime>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tellvane::authoring {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using Strings = std::vector<std::string>;
using tellvane::testing::TempDir;
using tellvane::testing::write_file;

// `n` CJK characters that hold no point marker, no sentence end and no query word of the tests.
std::string filler(std::size_t n) {
  // Sixteen characters repeat in turn; building in UTF-32 makes n a count of characters, not
  // bytes.
  static const std::u32string chars = U"春夏秋冬山川河流日月星辰风雨雷电";
  std::u32string out;
  for (std::size_t i = 0; i < n; ++i)
    out += chars[i % chars.size()];
  return text::from_u32(out);
}

// Concatenates n copies of piece; used to build line counts and byte runs.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i)
    out += piece;
  return out;
}

// Search options built up by name; designated initialisers that leave members out do not
// compile warning-free here.
struct Search {
  // Each setter changes one option and returns *this so calls chain; anything unset keeps the
  // ArticleSearchOptions default.
  ArticleSearchOptions options;
  explicit Search(std::string query) { options.query = std::move(query); }
  Search& limit(int n) {
    options.limit = n;
    return *this;
  }
  Search& min_score(double s) {
    options.min_score = s;
    return *this;
  }
  Search& channel(std::string key) {
    options.template_key = std::move(key);
    return *this;
  }
  Search& exclude(fs::path path) {
    options.exclude_path = std::move(path);
    return *this;
  }
  Search& roots(std::vector<fs::path> r) {
    options.roots = std::move(r);
    return *this;
  }
  // Key points are still filled when quotes and summary are turned off.
  Search& without_quotes_and_summary() {
    options.return_quotes = false;
    options.return_summary = false;
    return *this;
  }
  // run() gives the structured results, while tool_text() gives the JSON text the tool returns.
  std::vector<ArticleSearchResult> run() const { return search_articles(options); }
  std::string tool_text() const { return run_my_article_search(options); }
};

// --- text rules ------------------------------------------------------------------------------

TEST(ArticleTokens, WordsRunsAndPiecesWithoutStopWords) {
  // Letters and digits form runs, kept lower-cased with "-", "+" and "."; CJK runs end at spaces,
  // punctuation or Latin. A run longer than two characters is followed by its two-character
  // pieces. Stop words vanish both as runs and as pieces, and a repeat keeps its first place. For
  // example, "如何看待降价" keeps the whole run and four pieces, because 如何 is a stop word.
  struct Case {
    const char* query;
    Strings tokens;
  } cases[] = {
      {"价格战", {"价格战", "价格", "格战"}},
      {"新能源 价格", {"新能源", "新能", "能源", "价格"}},
      {"价格 价格战", {"价格", "价格战", "格战"}}, // a repeat keeps its first place
      {"GPT-4o 与 C++ 的 Price.War", {"gpt-4o", "c++", "price.war"}},
      {"The AND for with about", {}},
      {"如何 为什么 的 这个 一种", {}}, // a stop-word run brings no pieces either
      {"一个人", {"一个人", "个人"}},   // the piece 一个 is a stop word
      {"如何看待降价", {"如何看待降价", "何看", "看待", "待降", "降价"}},
      {"价格，战争", {"价格", "战争"}}, // punctuation ends a run
      {"a b 5 价", {}},                 // single characters are no tokens
      {"iPhone15评测", {"iphone15", "评测"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(article_tokens(c.query), c.tokens) << c.query;
}

TEST(ArticleHeading, FirstMarkdownHeadingAmongTheFirstFortyLines) {
  struct Case {
    std::string text;
    std::optional<std::string> heading;
  } cases[] = {
      {"# 价格战的终局\n正文", "价格战的终局"},
      {"正文第一行\n   ## 三个空格也算 ##  \n", "三个空格也算"},
      {"\r\n### 标题\r\n", "标题"},
      {"    # 四个空格是代码\n", std::nullopt},
      {"####### 七个井号\n", std::nullopt},
      {"#没有空白\n", std::nullopt},
      {"# \n## 第二个才有字\n", "第二个才有字"},
      {repeat("正文\n", 40) + "# 第四十一行\n", std::nullopt},
      {repeat("正文\n", 39) + "# 第四十行\n", "第四十行"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(article_heading(c.text), c.heading) << c.text;
}

// s17 is 16 characters plus "。", 17 in all, so it is dropped, and s18 with 18 is kept. The length
// counts the end mark, and 180 is the upper bound.
TEST(ArticleSentences, SplitsCleansAndKeepsMidLengthPieces) {
  const std::string s17 = filler(16) + "。";
  const std::string s18 = filler(17) + "。";
  struct Case {
    const char* name;
    std::string text;
    Strings sentences;
  } cases[] = {
      {"eighteen characters is the shortest", s17 + s18, {s18}},
      {"white space after an end is skipped", s18 + "  \t" + s18, {s18, s18}},
      {"every end mark splits",
       filler(17) + "！" + filler(17) + "?" + filler(17) + "；" + filler(17) + ";",
       {filler(17) + "！", filler(17) + "?", filler(17) + "；", filler(17) + ";"}},
      {"line breaks split without an end mark",
       filler(20) + "\r\n" + filler(19),
       {filler(20), filler(19)}},
      {"list and quote markup is trimmed",
       "- **" + filler(20) + "**\n> " + filler(20) + "\n## " + filler(20) + " #",
       {filler(20), filler(20), filler(20)}},
      {"inner white space collapses",
       filler(10) + " \t\u3000 " + filler(10),
       {filler(10) + " " + filler(10)}},
      {"a hundred and eighty is the longest", filler(180) + "\n" + filler(181), {filler(180)}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(article_sentences(c.text), c.sentences) << c.name;
}

// three_hits holds 价格战, 价格 and 格战. The one_hit sentences hold only 价格, and marker_only holds no
// query word yet still ranks after all of them. one_hit_a and one_hit_b are both 20 characters and
// keep their text order.
TEST(BestArticleSentences, RanksByQueryWordsThenMarkersThenLength) {
  const Strings tokens = article_tokens("价格战");
  const std::string three_hits = "车企之间的价格战已经打了整整两年时间了";
  const std::string marker_only = "真正的问题在于利润越来越薄而销量并不增长";
  const std::string nothing = "今天天气晴朗适合出门散步看看风景和花草树木";
  const std::string one_hit_long = "价格一路下探消费者仍在观望后续的走势变化" + filler(10);
  const std::string one_hit_a = "价格" + filler(18);
  const std::string one_hit_b = "价格" + filler(17) + "雪";
  const Strings sentences = {nothing,      marker_only, one_hit_a, three_hits,
                             one_hit_long, three_hits,  one_hit_b};

  EXPECT_THAT(best_article_sentences(sentences, tokens, 3),
              ElementsAre(three_hits, one_hit_long, one_hit_a));
  // equal ranks keep the order of the text; repeats count once; plain sentences never rank
  EXPECT_THAT(best_article_sentences(sentences, tokens, 10),
              ElementsAre(three_hits, one_hit_long, one_hit_a, one_hit_b, marker_only));
  EXPECT_THAT(best_article_sentences({nothing}, tokens, 3), IsEmpty());
  // Latin query words meet sentences in any case
  EXPECT_THAT(best_article_sentences({"我们测试了GPT-4o的多模态能力与响应速度"},
                                     article_tokens("gpt-4o"), 1),
              ElementsAre("我们测试了GPT-4o的多模态能力与响应速度"));
}

// b and a are the two ranked sentences; b comes first. With no ranked sentence the first two
// sentences are used, and no sentences give an empty summary.
TEST(ArticleSummary, BestTwoElseFirstTwoCutAt240Characters) {
  const Strings tokens = article_tokens("价格");
  const std::string a = "价格" + filler(20);
  const std::string b = "价格" + filler(30);
  const std::string plain1 = filler(20), plain2 = filler(21), plain3 = filler(22);
  EXPECT_EQ(article_summary({plain1, a, plain2, b}, tokens), b + " " + a);
  EXPECT_EQ(article_summary({plain1, a}, tokens), a); // one ranked sentence is enough
  EXPECT_EQ(article_summary({plain1, plain2, plain3}, tokens), plain1 + " " + plain2);
  EXPECT_EQ(article_summary({}, tokens), "");

  // 180 + 1 + 86 characters: the cut at 237 ends on a space, which goes before the "...".
  const std::string longest = "价格" + filler(178);
  const std::string second = "价格" + filler(53) + " " + filler(30);
  // longest ranks first, so the cut falls inside second.
  const std::string summary = article_summary({second, longest}, tokens);
  EXPECT_EQ(summary, longest + " " + "价格" + filler(53) + "...");
  EXPECT_EQ(text::cp_length(summary), 236u + 3u);
}

// Without a title hit the body's two mentions give 0.38, and a full title hit reaches 1.0.
TEST(ArticleScore, TitleHitsWeighMoreThanTextHits) {
  const Strings tokens = article_tokens("价格战");
  const std::string body = "今年价格战愈演愈烈。业内认为价格战的终点是洗牌。";
  EXPECT_DOUBLE_EQ(article_score(tokens, "汽车行业观察", body), 0.38);
  EXPECT_DOUBLE_EQ(article_score(tokens, "价格战的终局", body), 1.0);
  EXPECT_DOUBLE_EQ(article_score({}, "价格战", body), 0.0);
  // one of two words in the title, the other nowhere: 0.7 × 2.5/5 + 0.2 × 1/12 + 0.2 × 1/2
  EXPECT_DOUBLE_EQ(article_score(article_tokens("价格 芯片"), "价格", "价格"), 0.4667);
}

// 30% of the cap rounded down, but never below one: 10 gives 3, while 1 × 0.3 rounds to 0 and is
// raised to 1.
TEST(LocalArticleCap, ThirtyPercentOfTheReferenceCapAtLeastOne) {
  const std::pair<int, int> cases[] = {{10, 3},  {20, 6}, {40, 12}, {60, 18},
                                       {80, 24}, {0, 1},  {1, 1}};
  for (const auto& [cap, local] : cases)
    EXPECT_EQ(max_local_article_references(cap), local) << cap;
}

// The fixed keys come first in a set order even when empty (date here). Extras follow only when
// filled: an empty string, an empty array and null are left out, but the number 0 stays.
TEST(ArticleSearchResult, DictionaryFormAddsOnlyFilledExtras) {
  ArticleSearchResult r;
  r.title = "标题";
  r.path = "/p/content.md";
  r.key_points = {"要点"};
  r.similarity = 0.5;
  r.extra = {{"tags", Json::array({"汽车"})},
             {"note", ""},
             {"empty", Json::array()},
             {"missing", nullptr},
             {"count", 0}};
  const Json j = r.to_json();
  Strings keys;
  for (const auto& [key, value] : j.items())
    keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("title", "date", "path", "summary", "key_points", "quotes",
                                "similarity", "tags", "count"));
  EXPECT_EQ(j["tags"], Json::array({"汽车"}));
}

TEST(ArticleReference, ContentListsThePresentParts) {
  ArticleSearchResult r;
  r.title = "价格战的终局";
  r.date = "2024-03-15";
  r.path = "/home/u/产物/频道甲/价格战/content.md";
  r.summary = "摘要句。";
  r.key_points = {"要点一。", "要点二。"};
  r.quotes = {"原句一。"};
  r.similarity = 0.8123;
  // The query is trimmed. The content lists summary, key points, quotes, source and date, each
  // block separated by a blank line.
  const Json ref = article_result_to_reference(r, "  价格战 \n");
  EXPECT_EQ(ref["source"], "本地文章");
  EXPECT_EQ(ref["query"], "价格战");
  EXPECT_EQ(ref["title"], "价格战的终局");
  EXPECT_EQ(ref["url"], "");
  EXPECT_EQ(ref["snippet"], "摘要句。");
  EXPECT_EQ(ref["content"],
            "摘要：摘要句。\n\n要点：\n- 要点一。\n- 要点二。\n\n可引用原句：\n- 原句一。\n\n"
            "来源：/home/u/产物/频道甲/价格战/content.md\n\n日期：2024-03-15");
  EXPECT_DOUBLE_EQ(ref["score"].get<double>(), 0.8123);
  EXPECT_EQ(ref["low_confidence"], false);

  // Without a summary the first key point is the snippet; missing parts leave no empty block.
  ArticleSearchResult bare;
  bare.title = "旧文";
  bare.key_points = {"唯一要点。"};
  // Without a summary the first key point becomes the snippet, and only the blocks that have
  // content appear.
  const Json bare_ref = article_result_to_reference(bare, "q");
  EXPECT_EQ(bare_ref["snippet"], "唯一要点。");
  EXPECT_EQ(bare_ref["content"], "要点：\n- 唯一要点。");
  EXPECT_EQ(article_result_to_reference(ArticleSearchResult{}, "q")["content"], "");
}

TEST(MergeArticleResults, KeepsTheBestHitPerFile) {
  auto hit = [](std::string path, std::string title, double similarity, std::string summary) {
    ArticleSearchResult r;
    r.path = std::move(path);
    r.title = std::move(title);
    r.similarity = similarity;
    r.summary = std::move(summary);
    return r;
  };
  const std::vector<std::vector<ArticleSearchResult>> groups = {
      {hit("/a", "A", 0.5, "a1"), hit("/b", "B", 0.7, "b1")},
      {hit("/a", "A", 0.9, "a2"), hit("", " 无路径 ", 0.6, "t1"), hit("", "  ", 0.99, "nokey")},
      {hit("/b", "B", 0.7, "b2"), hit("", "无路径", 0.65, "t2")},
  };
  Strings summaries;
  // Hits are keyed by path, or by the trimmed title when the path is empty; a hit with neither is
  // dropped, so "nokey" is absent despite 0.99. The best similarity per key wins, and a tie keeps
  // the first hit seen. The results are sorted by similarity and cut to the limit.
  for (const auto& r : merge_article_results(groups, 3))
    summaries.push_back(r.summary);
  EXPECT_THAT(summaries, ElementsAre("a2", "b1", "t2")); // a tie keeps the first hit

  // A negative limit still keeps one result, while no limit and no groups give none.
  EXPECT_EQ(merge_article_results(groups, -5).size(), 1u);
  EXPECT_THAT(merge_article_results({}, std::nullopt), IsEmpty());
}

// --- search over a user home ------------------------------------------------------------------

// A user home with two channels; the default channel is 频道甲 and the reference cap is 20, so
// local articles are capped at 6.
class ArticleSearchHome : public ::testing::Test {
protected:
  // Host settings are cleared first so they cannot leak into config. VIDEO_MAKER_HOME must be set
  // before config::load reads the home's .env.
  void SetUp() override {
    for (auto key : config::SETTINGS_KEYS)
      environment::unset(std::string(key));
    tellvane::testing::make_channel(home_ / "模板文件", "频道甲");
    tellvane::testing::make_channel(home_ / "模板文件", "频道乙");
    write_file(home_ / ".env", "DEFAULT_TEMPLATE=频道甲\nTAVILY_MAX_REFERENCES=20\n");
    environment::set("VIDEO_MAKER_HOME", home_.path().string());
    config::load();
  }

  fs::path products() const { return home_.path() / "产物"; }

  fs::path script(const std::string& rel, const std::string& content) {
    // Spelled with the system's separators, as the search reports the paths it found.
    const fs::path path = (products() / rel).make_preferred();
    write_file(path, content);
    return path;
  }

  // Collects the paths in result order, for comparing with the paths script() returned.
  static Strings paths_of(const std::vector<ArticleSearchResult>& results) {
    Strings out;
    for (const auto& r : results)
      out.push_back(r.path);
    return out;
  }

  TempDir home_;
};

// Two sentences, each with one 价格战, both long enough to count as sentences.
const std::string PRICE_WAR_BODY = "\n今年车企之间的价格战愈演愈烈，很多品牌都被迫降价促销。\n"
                                   "业内人士普遍认为，价格战的终点将是一轮彻底的行业洗牌。\n";

TEST_F(ArticleSearchHome, TitleHitDecidesWhetherAnArticleClearsTheMinimum) {
  const fs::path observed = script("频道甲/行业观察/content.md", "# 汽车行业观察" + PRICE_WAR_BODY);
  const fs::path ending = script("频道甲/终局/content.md", "# 价格战的终局" + PRICE_WAR_BODY);
  const std::time_t noon = 1710504000; // 2024-03-15 12:00 UTC: the same date in almost every zone
  // The result's date is taken from the file's modification time.
  fs::last_write_time(
      ending, std::chrono::file_clock::from_sys(std::chrono::system_clock::from_time_t(noon)));

  const auto hits = Search("价格战").run();
  ASSERT_EQ(hits.size(), 1u);
  const ArticleSearchResult& hit = hits[0];
  EXPECT_EQ(hit.path, ending.string());
  EXPECT_EQ(hit.title, "价格战的终局");
  EXPECT_DOUBLE_EQ(hit.similarity, 1.0);
  EXPECT_EQ(hit.date, "2024-03-15");
  EXPECT_THAT(hit.key_points,
              ElementsAre("业内人士普遍认为，价格战的终点将是一轮彻底的行业洗牌。",
                          "今年车企之间的价格战愈演愈烈，很多品牌都被迫降价促销。"));
  EXPECT_EQ(hit.quotes, hit.key_points);
  // The summary is the two key points joined by a space.
  EXPECT_EQ(hit.summary, "业内人士普遍认为，价格战的终点将是一轮彻底的行业洗牌。 "
                         "今年车企之间的价格战愈演愈烈，很多品牌都被迫降价促销。");

  // Minimum 0 lets the article without a title hit through, ranked after the other.
  const auto all = Search("价格战").min_score(0.0).run();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].path, observed.string());
  EXPECT_DOUBLE_EQ(all[1].similarity, 0.38);

  // At minimum 0.9 only the title hit remains.
  const auto bare = Search("价格战").without_quotes_and_summary().min_score(0.9).run();
  ASSERT_EQ(bare.size(), 1u);
  EXPECT_THAT(bare[0].quotes, IsEmpty());
  EXPECT_EQ(bare[0].summary, "");
  EXPECT_EQ(bare[0].key_points.size(), 2u);
}

TEST_F(ArticleSearchHome, ScansOnlyTheChannelsContentFilesAndNeverTheTopicsOwn) {
  const std::string text = "# 价格战的终局" + PRICE_WAR_BODY;
  const fs::path own = script("频道甲/本题/content.md", text);
  const fs::path article = script("频道甲/旧题/图文/content.md", text);
  const fs::path older = script("频道甲/旧题二/content.md", text);
  script("频道甲/旧题二/content.20240101-101010.bak.md", text);
  script("频道甲/旧题二/brief.md", text);
  script("频道乙/别题/content.md", text);
  fs::create_directories(products() / "频道甲/链接");
  fs::create_symlink(own, products() / "频道甲/链接/content.md"); // the own file by another name

  const fs::path own_spelled_otherwise = products() / "频道甲/本题/../本题/./content.md";
  // The exclusion matches the file the path resolves to, so both the "../." spelling and the
  // symlink drop out. Backups, brief.md and the other channel are not scanned, while a content.md
  // inside a topic's subfolder is found.
  EXPECT_THAT(paths_of(Search("价格战").exclude(own_spelled_otherwise).run()),
              ElementsAre(article.string(), older.string())); // path order on equal scores

  EXPECT_THAT(paths_of(Search("价格战").channel("频道乙").run()),
              ElementsAre((products() / "频道乙/别题/content.md").string()));

  // Explicit roots: a content.md file counts, other files and the excluded root do not.
  EXPECT_THAT(
      paths_of(Search("价格战")
                   .roots({older, products() / "频道甲/旧题二/brief.md", own, products() / "缺失"})
                   .exclude(own)
                   .run()),
      ElementsAre(older.string()));
}

TEST_F(ArticleSearchHome, LimitIsCappedAndMergingKeepsTheCap) {
  // Eight articles whose titles carry one, two or three of the query words.
  const char* titles[] = {"电池成本", "电池回收",   "储能电池成本", "电池成本下降",
                          "回收成本", "电池与储能", "储能成本",     "电池储能回收成本"};
  int i = 0;
  for (const char* title : titles)
    script("频道甲/题" + std::to_string(i++) + "/content.md",
           std::string("# ") + title + "\n电池、储能、回收与成本都是这几年的热门话题之一。\n");

  // The reference cap of 20 allows 6 local articles, so a limit of 50 still gives 6.
  const auto capped = Search("电池 储能 回收 成本").limit(50).min_score(0.0).run();
  EXPECT_EQ(capped.size(), 6u);
  for (std::size_t k = 1; k < capped.size(); ++k)
    EXPECT_GE(capped[k - 1].similarity, capped[k].similarity);
  EXPECT_EQ(capped[0].title, "电池储能回收成本");
  EXPECT_EQ(Search("电池").limit(2).min_score(0.0).run().size(), 2u);
  // A negative limit is raised to one.
  EXPECT_EQ(Search("电池").limit(-3).min_score(0.0).run().size(), 1u);

  std::vector<std::vector<ArticleSearchResult>> calls;
  for (const char* query : {"电池 成本", "储能 回收", "回收 成本 电池"})
    calls.push_back(Search(query).limit(50).min_score(0.0).run());
  // Merging three capped runs stays at the cap, and each merged hit keeps its best similarity
  // across the runs.
  const auto merged = merge_article_results(calls);
  ASSERT_EQ(merged.size(), 6u);
  for (const auto& m : merged) {
    double best = 0.0;
    for (const auto& call : calls)
      for (const auto& hit : call)
        if (hit.path == m.path) best = std::max(best, hit.similarity);
    EXPECT_DOUBLE_EQ(m.similarity, best) << m.path;
  }
}

TEST_F(ArticleSearchHome, ReadsFilesAsUtf8ByCharacters) {
  // Undecodable bytes vanish, even inside a word or a heading; a byte-order mark is no text.
  const fs::path broken =
      script("频道甲/乱码/content.md",
             "\xEF\xBB\xBF# 价\xFF格\xC0战观察\n今年车企的价\xE4\xB8格战愈演愈烈，谁都躲不开。\n");
  // 100 000 Chinese characters are 300 000 bytes: still within the first 160 000 characters.
  const fs::path deep =
      script("频道甲/长文/content.md", filler(100000) + "\n价格战的终局就在眼前。\n");
  script("频道甲/超长/content.md", filler(160000) + "价格战的终局就在眼前。\n");
  // A character split across two reads of a long run of undecodable bytes.
  const fs::path split = script("频道甲/分块/content.md", repeat("\xFF", 639999) + "价格战的终局");

  // Without a title hit one mention of all three words scores 0.33; a lost 价 would leave 0.11.
  const auto hits = Search("价格战").min_score(0.3).run();
  // 超长 is left out because its words start past the first 160 000 characters.
  EXPECT_THAT(paths_of(hits), UnorderedElementsAre(broken.string(), deep.string(), split.string()));
  for (const auto& hit : hits)
    if (hit.path == broken.string()) {
      EXPECT_EQ(hit.title, "价格战观察");
      EXPECT_THAT(hit.key_points, ElementsAre("今年车企的价格战愈演愈烈，谁都躲不开。"));
    } else {
      // Only the broken file has a heading, so the other two fall back to the file name without
      // its extension.
      EXPECT_EQ(hit.title, "content"); // no heading: the file name
    }
}

TEST_F(ArticleSearchHome, LatinWordsMatchInAnyCase) {
  const fs::path review = script("频道甲/评测/content.md",
                                 "# 深度评测：GPT-4o\n我们把GPT-4o放进了真实的写作流程里。\n");
  // The query is lower-cased and the text is matched in any case, so "gpt-4o" finds "GPT-4o".
  EXPECT_THAT(paths_of(Search("gpt-4o 评测").run()), ElementsAre(review.string()));
}

TEST_F(ArticleSearchHome, ToolTextWithAndWithoutHits) {
  script("频道甲/终局/content.md", "# 价格战的终局" + PRICE_WAR_BODY);

  // Stop words only give no tokens, hence no results.
  EXPECT_THAT(Search("如何 的 为什么 the").run(), IsEmpty());
  // With no results the text is compact JSON carrying the fallback message.
  EXPECT_EQ(
      Search("如何 的 为什么 the").tool_text(),
      R"({"query":"如何 的 为什么 the","results":[],"message":"未发现明显相似旧文，可继续创作；)"
      R"(如涉及最新事实，请再用 web_search 核验。"})");
  EXPECT_EQ(Search("   ").tool_text(),
            R"({"query":"   ","results":[],"message":"未发现明显相似旧文，可继续创作；)"
            R"(如涉及最新事实，请再用 web_search 核验。"})");

  const std::string payload = Search("价格战").tool_text();
  // With results the JSON is indented by two spaces, starts with query and results, and carries no
  // message.
  EXPECT_EQ(payload.rfind("{\n  \"query\": \"价格战\",\n  \"results\": [\n", 0), 0u) << payload;
  const Json parsed = Json::parse(payload);
  ASSERT_EQ(parsed["results"].size(), 1u);
  EXPECT_EQ(parsed["results"][0]["title"], "价格战的终局");
  EXPECT_FALSE(parsed.contains("message"));
}

TEST_F(ArticleSearchHome, NoChannelFolderOrNoRootsFindNothing) {
  script("频道甲/终局/content.md", "# 价格战的终局" + PRICE_WAR_BODY);
  // An unknown channel folder finds nothing, and so does an explicit empty list of roots.
  EXPECT_THAT(Search("价格战").channel("不存在的频道").run(), IsEmpty());
  EXPECT_THAT(Search("价格战").roots({}).run(), IsEmpty());
}

} // namespace
} // namespace tellvane::authoring
