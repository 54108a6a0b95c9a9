#pragma once

// Which Tavily results the model gets to see, and in which order. The service's own score
// decides first; a result that neither names what was asked nor comes from a credible source
// is dropped unless the service was very sure of it; fresh news and official sources move up.

#include "support/json_file.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tellvane::authoring {

inline constexpr double TAVILY_SCORE_THRESHOLD = 0.55;
inline constexpr std::size_t TAVILY_FALLBACK_SIZE = 3;
inline constexpr double TAVILY_HIGH_SCORE = 0.7;

struct TavilyResult {
  std::string title;
  std::string url;
  std::string content;     // the service's summary
  std::string raw_content; // the page as markdown, when the service had it
  std::string published_date;
  double score = 0.0;

  // One entry of the service's "results"; a score that is missing or not a number counts 0.
  static TavilyResult from_json(const Json& entry);
};

// Up to 8 distinct lower-cased terms of a query: runs of two or more CJK characters and
// Latin/number tokens of two or more characters, stop words left out.
std::vector<std::string> query_terms(std::string_view query);

// The URL's host, lower-cased, without a leading "www."; empty when there is none.
std::string domain_of(std::string_view url);

// 1.0 for government and education suffixes, 0.9 for the trusted outlets, 0.6 for hosts that
// look like news or finance sites, 0.2 otherwise, 0.0 for no host.
double domain_credibility(std::string_view domain);

bool is_authoritative(const TavilyResult& result);

// Whether any term occurs in the title, or in the page text (the summary when there is no
// page); with no terms everything counts as a hit.
bool title_hits(const TavilyResult& result, const std::vector<std::string>& terms);
bool content_hits(const TavilyResult& result, const std::vector<std::string>& terms);

bool passes_relevance_filter(const TavilyResult& result, const std::vector<std::string>& terms);

// A date-time in ISO 8601 (no zone means UTC), or a year-month-day in the first 10 characters;
// seconds since the epoch, or nothing when it cannot be read.
std::optional<double> parse_published_date(std::string_view text);

// The bonus for a result's age at `now` (seconds since the epoch) in the search category.
double recency_bonus(std::string_view published_date, std::string_view category, double now);

double secondary_rank(const TavilyResult& result, const std::vector<std::string>& terms,
                      std::string_view category, double now);

struct RankedResults {
  std::vector<TavilyResult> results;
  bool low_confidence = false;
};

// The results to keep, best first.
RankedResults rank_tavily_results(std::vector<TavilyResult> results, std::string_view query,
                                  std::string_view category, double now);

} // namespace tellvane::authoring
