/*
 * Sorts and filters Tavily search results for the model and flags a weak set. rank_tavily_results
 * first orders by the service score and keeps those over the threshold, or the top few when too
 * few pass. It then drops results that pass none of the relevance tests from
 * passes_relevance_filter. Finally it re-sorts by the score plus secondary_rank, which is built
 * from the domain, term hits, authority cues and age. The word lists and domain tables are shared
 * by these tests, and query_terms feeds the term checks.
 */
#include "authoring/tavily_ranking.h"

#include "support/regex.h"
#include "support/text.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>

namespace tellvane::authoring {

namespace {

// Compared against whole lower-cased terms, so a stop word joined to other CJK characters in one
// run stays in that term.
constexpr std::array<std::string_view, 32> STOP_WORDS = {
    "为何", "什么", "今天",   "今年",   "以及",   "关于",   "去年",   "哪个",
    "哪些", "哪位", "如何",   "怎么",   "搜索",   "昨天",   "是否",   "最新",
    "最近", "查询", "为什么", "以及其", "是什么", "有哪些", "有没有", "how",
    "the",  "who",  "why",    "news",   "what",   "when",   "where",  "latest"};

// Matched as endings, so "moe.gov.cn" and "x.edu" both count.
constexpr std::array<std::string_view, 5> TRUSTED_SUFFIXES = {".gov.cn", ".gov", ".edu.cn", ".edu",
                                                              ".org.cn"};

// Financial and business press, the two exchanges and the official disclosure site, the state
// news agency and the national paper, three encyclopedias.
constexpr std::array<std::string_view, 20> TRUSTED_DOMAINS = {
    "caixin.com",          "yicai.com",       "cls.cn",           "stcn.com",
    "cs.com.cn",           "cnstock.com",     "21jingji.com",     "eastmoney.com",
    "finance.sina.com.cn", "jiemian.com",     "nbd.com.cn",       "ce.cn",
    "sse.com.cn",          "szse.cn",         "cninfo.com.cn",    "xinhuanet.com",
    "people.com.cn",       "baike.baidu.com", "zh.wikipedia.org", "baike.sogou.com"};

// Looked for anywhere in the lower-cased URL, query string included.
constexpr std::array<std::string_view, 9> AUTHORITY_PATHS = {
    "/news/",      "/article/", "/announcement", "/notice", "/bulletin",
    "/disclosure", "/report",   "/finance/",     "/ir/"};

// Matched against the title as given, with no lower-casing.
constexpr std::array<std::string_view, 10> AUTHORITY_TITLE_WORDS = {
    "公告", "通报", "财报", "年报", "季报", "业绩", "披露", "发布会", "官方", "通告"};

// Substrings of the host, not whole labels.
constexpr std::array<std::string_view, 4> NEWSY_WORDS = {"news", "finance", "stock", "ir"};

constexpr std::size_t MAX_TERMS = 8;

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool has_trusted_suffix(std::string_view domain) {
  return std::any_of(TRUSTED_SUFFIXES.begin(), TRUSTED_SUFFIXES.end(),
                     [&](auto suffix) { return ends_with(domain, suffix); });
}

bool is_trusted_domain(std::string_view domain) {
  // Exact host match: "m.caixin.com" is not in the list even though "caixin.com" is.
  return std::find(TRUSTED_DOMAINS.begin(), TRUSTED_DOMAINS.end(), domain) != TRUSTED_DOMAINS.end();
}

// Only ASCII letters are lowered; the terms come already lowered from query_terms. With no terms
// every text counts as a hit.
bool any_term_in(const std::string& text, const std::vector<std::string>& terms) {
  if (terms.empty()) return true;
  const std::string lower = text::ascii_lower(text);
  return std::any_of(terms.begin(), terms.end(),
                     [&](const std::string& term) { return contains(lower, term); });
}

// A string must parse in full after stripping, or it counts 0. Other JSON types and infinities
// also count 0.
double number_of(const Json& value) {
  double number = 0.0;
  if (value.is_number()) {
    number = value.get<double>();
  } else if (value.is_string()) {
    const std::string text = text::strip(value.get<std::string>());
    if (text.empty()) return 0.0;
    char* end = nullptr;
    number = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size()) return 0.0;
  }
  return std::isfinite(number) ? number : 0.0;
}

std::string string_of(const Json& entry, const char* key) {
  const auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Seconds since the epoch of a proleptic Gregorian date and time in UTC, when the fields are
// a real date.
std::optional<double> epoch_seconds(int year, int month, int day, int hour = 0, int minute = 0,
                                    double second = 0) {
  // ok() rejects impossible days, such as February 29 in a non-leap year.
  const std::chrono::year_month_day date{std::chrono::year{year},
                                         std::chrono::month{static_cast<unsigned>(month)},
                                         std::chrono::day{static_cast<unsigned>(day)}};
  // Seconds must be below 60, so a leap second 60 is refused.
  if (!date.ok() || hour > 23 || minute > 59 || second >= 60) return std::nullopt;
  const auto days = std::chrono::sys_days(date).time_since_epoch().count();
  return static_cast<double>(days) * 86400.0 + hour * 3600.0 + minute * 60.0 + second;
}

int to_int(const std::string& digits) {
  return std::atoi(digits.c_str());
}

} // namespace

// A non-object entry gives all-empty fields and a score of 0.
TavilyResult TavilyResult::from_json(const Json& entry) {
  TavilyResult result;
  if (!entry.is_object()) return result;
  result.title = string_of(entry, "title");
  result.url = string_of(entry, "url");
  result.content = string_of(entry, "content");
  result.raw_content = string_of(entry, "raw_content");
  result.published_date = string_of(entry, "published_date");
  // Without the key the score keeps its default of 0.
  if (entry.contains("score")) result.score = number_of(entry["score"]);
  return result;
}

std::vector<std::string> query_terms(std::string_view query) {
  // CJK runs are taken whole, so "特斯拉最新财报" with no spaces is one term and its stop word stays
  // inside it.
  static const Regex term(R"([\x{4e00}-\x{9fff}]{2,}|[A-Za-z0-9][A-Za-z0-9._\-]+)");
  std::vector<std::string> terms;
  for (const auto& match : term.find_all(query)) {
    const std::string lower = text::ascii_lower(match.group(0));
    if (std::find(STOP_WORDS.begin(), STOP_WORDS.end(), lower) != STOP_WORDS.end()) continue;
    // Duplicates are dropped after lowering, so "AI" and "ai" give one term, in first-seen order.
    if (std::find(terms.begin(), terms.end(), lower) != terms.end()) continue;
    terms.push_back(lower);
    // Terms past the eighth distinct one are never read.
    if (terms.size() == MAX_TERMS) break;
  }
  return terms;
}

std::string domain_of(std::string_view url) {
  const std::string trimmed = text::strip(url);
  std::size_t start;
  // Without "://" or a leading "//" there is no host: "example.com/x" gives an empty string.
  if (const auto scheme = trimmed.find("://"); scheme != std::string::npos)
    start = scheme + 3;
  else if (trimmed.rfind("//", 0) == 0)
    start = 2;
  else
    return {};
  const std::size_t end = trimmed.find_first_of("/?#", start);
  std::string host = trimmed.substr(start, end == std::string::npos ? end : end - start);
  // The text up to the last '@' is user information and is dropped.
  if (const auto at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
  // A bracketed IPv6 host loses its brackets; an unclosed bracket leaves no host.
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    host = close == std::string::npos ? std::string() : host.substr(1, close - 1);
  } else if (const auto colon = host.find(':'); colon != std::string::npos) {
    host = host.substr(0, colon);
  }
  host = text::ascii_lower(host);
  if (host.rfind("www.", 0) == 0) host = host.substr(4);
  return host;
}

double domain_credibility(std::string_view domain) {
  if (domain.empty()) return 0.0;
  // Suffixes are tested before the list, so a listed host with a government suffix would still
  // score 1.0.
  if (has_trusted_suffix(domain)) return 1.0;
  if (is_trusted_domain(domain)) return 0.9;
  for (auto word : NEWSY_WORDS)
    if (contains(domain, word)) return 0.6;
  return 0.2;
}

// Any one cue suffices: a path fragment, a title word, or a listed or suffixed host.
bool is_authoritative(const TavilyResult& result) {
  const std::string url = text::ascii_lower(result.url);
  for (auto path : AUTHORITY_PATHS)
    if (contains(url, path)) return true;
  for (auto word : AUTHORITY_TITLE_WORDS)
    if (contains(result.title, word)) return true;
  const std::string domain = domain_of(result.url);
  return !domain.empty() && (has_trusted_suffix(domain) || is_trusted_domain(domain));
}

bool title_hits(const TavilyResult& result, const std::vector<std::string>& terms) {
  return any_term_in(result.title, terms);
}

bool content_hits(const TavilyResult& result, const std::vector<std::string>& terms) {
  return any_term_in(result.raw_content.empty() ? result.content : result.raw_content, terms);
}

// The tests run in order and stop at the first that holds; a score of at least TAVILY_HIGH_SCORE
// keeps a result with no term hit.
bool passes_relevance_filter(const TavilyResult& result, const std::vector<std::string>& terms) {
  return result.score >= TAVILY_HIGH_SCORE || terms.empty() || title_hits(result, terms) ||
         content_hits(result, terms) || is_authoritative(result) ||
         domain_credibility(domain_of(result.url)) >= 0.9;
}

std::optional<double> parse_published_date(std::string_view raw) {
  const std::string value = text::strip(raw);
  static const Regex iso(
      R"(^(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2})(?:[.,](\d{1,6}))?)?)?(Z|[+-]\d{2}:?\d{2})?$)",
      Regex::ignore_case);
  if (auto m = iso.full_match(value)) {
    // The fraction is read as "0." plus its digits, so ",25" gives 0.25 seconds.
    const double fraction =
        m->has_group(7) ? std::strtod(("0." + m->group(7)).c_str(), nullptr) : 0.0;
    auto seconds = epoch_seconds(to_int(m->group(1)), to_int(m->group(2)), to_int(m->group(3)),
                                 m->has_group(4) ? to_int(m->group(4)) : 0,
                                 m->has_group(5) ? to_int(m->group(5)) : 0,
                                 (m->has_group(6) ? to_int(m->group(6)) : 0) + fraction);
    const std::string zone = text::ascii_upper(m->group(8));
    // The offset is subtracted to reach UTC. "2024-01-01T08:00+08:00" gives "0800", which is 28800
    // seconds, and so lands at midnight UTC.
    if (seconds && !zone.empty() && zone != "Z") {
      const std::string digits = text::replace_all(zone.substr(1), ":", "");
      const int offset = to_int(digits.substr(0, 2)) * 3600 + to_int(digits.substr(2, 2)) * 60;
      *seconds -= zone[0] == '+' ? offset : -offset;
    }
    // An ISO match with impossible fields, such as hour 25, falls through to the date-only
    // reading.
    if (seconds) return seconds;
  }
  static const Regex day_first(R"(^(\d{4})([-/.])(\d{1,2})\2(\d{1,2})$)");
  // Only the first 10 code points are read, so "2024-03-05T25:00" still gives March 5 at midnight,
  // while "2024/3/5 x" does not match.
  if (auto m = day_first.full_match(text::cp_cut(value, 10)))
    return epoch_seconds(to_int(m->group(1)), to_int(m->group(3)), to_int(m->group(4)));
  return std::nullopt;
}

// A date that cannot be read gives 0. For news, an article 10 days old gets 0.15 and one over a
// year old gets -0.2. Other categories get 0.05 within 1095 days. A future date has a negative
// age, so it counts as fresh.
double recency_bonus(std::string_view published_date, std::string_view category, double now) {
  const auto date = parse_published_date(published_date);
  if (!date) return 0.0;
  const double age_days = (now - *date) / 86400.0;
  if (category == "news") {
    if (age_days <= 7) return 0.3;
    if (age_days <= 30) return 0.15;
    if (age_days <= 365) return 0.05;
    return -0.2;
  }
  return age_days <= 1095 ? 0.05 : 0.0;
}

double secondary_rank(const TavilyResult& result, const std::vector<std::string>& terms,
                      std::string_view category, double now) {
  // The largest possible rank is 0.25 + 0.3 + 0.15 + 0.15 + 0.2 = 1.05, which is enough to reorder
  // results whose service scores are close.
  double rank = 0.25 * domain_credibility(domain_of(result.url)) +
                recency_bonus(result.published_date, category, now);
  if (title_hits(result, terms)) rank += 0.15;
  if (content_hits(result, terms)) rank += 0.15;
  if (is_authoritative(result)) rank += 0.2;
  return rank;
}

RankedResults rank_tavily_results(std::vector<TavilyResult> results, std::string_view query,
                                  std::string_view category, double now) {
  RankedResults ranked;
  // Stable, so equal scores keep the service's order.
  std::stable_sort(results.begin(), results.end(),
                   [](const TavilyResult& a, const TavilyResult& b) { return a.score > b.score; });
  for (const auto& result : results)
    if (result.score >= TAVILY_SCORE_THRESHOLD) ranked.results.push_back(result);
  // When fewer than 3 pass, the top 3 of all results replace them. Scores of 0.9, 0.5 and 0.4 are
  // all kept, and the set is flagged.
  if (ranked.results.size() < TAVILY_FALLBACK_SIZE) {
    ranked.low_confidence = true;
    ranked.results.assign(results.begin(),
                          results.begin() + std::min(results.size(), TAVILY_FALLBACK_SIZE));
  }

  const std::vector<std::string> terms = query_terms(query);
  std::vector<TavilyResult> relevant;
  for (const auto& result : ranked.results)
    if (passes_relevance_filter(result, terms)) relevant.push_back(result);
  // If nothing passes the filter, the unfiltered set is kept and flagged rather than left empty.
  if (relevant.empty())
    ranked.low_confidence = true;
  else
    ranked.results = std::move(relevant);

  // Results are moved into the keyed pairs, so ranked.results is cleared and refilled from them
  // afterwards.
  std::vector<std::pair<double, TavilyResult>> keyed;
  for (auto& result : ranked.results)
    keyed.emplace_back(result.score + secondary_rank(result, terms, category, now),
                       std::move(result));
  // Stable, so equal final keys keep their order by service score.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  ranked.results.clear();
  for (auto& [key, result] : keyed)
    ranked.results.push_back(std::move(result));
  return ranked;
}

} // namespace tellvane::authoring
