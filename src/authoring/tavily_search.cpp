#include "authoring/tavily_search.h"

#include "authoring/reference_text.h"
#include "authoring/tavily_ranking.h"
#include "storage/config.h"
#include "storage/endpoints.h"
#include "support/error.h"
#include "support/http_client.h"
#include "support/regex.h"
#include "support/text.h"
#include "support/time_util.h"

#include <algorithm>
#include <fmt/format.h>

namespace tellvane::authoring {

namespace {

constexpr double TIMEOUT_SECONDS = 60.0;

// The service's explanation of a refusal ({"detail": {"error": "..."}} or a plain text), short
// enough for a log line.
std::string error_detail(const std::string& body) {
  const auto parsed = json_file::parse(body);
  if (parsed && parsed->is_object()) {
    const Json& detail = parsed->value("detail", Json());
    if (detail.is_object() && detail.value("error", Json()).is_string())
      return detail["error"].get<std::string>();
    if (detail.is_string()) return detail.get<std::string>();
  }
  static const Regex spaces(R"(\s+)");
  return text::cp_cut(text::strip(spaces.replace(text::sanitize_utf8(body), " ")), 200);
}

// One search in the form the service documents. An HTTP error status throws tellvane::Error
// (transient for 429 and 5xx), without the key.
http::Response search(const std::string& api_key, std::string_view query, std::string_view category,
                      int max_results, double timeout_seconds) {
  // The service authenticates by the header; the key in the body is its older form, which some
  // accounts still rely on and the service tolerates beside the header.
  const Json body = {{"api_key", api_key},
                     {"query", query},
                     {"topic", category},
                     {"search_depth", "basic"},
                     {"max_results", max_results},
                     {"include_usage", true},
                     {"include_raw_content", "markdown"}};
  http::Request request;
  request.method = "POST";
  request.url = endpoints::tavily_search_url();
  request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + api_key}};
  request.body = json_file::dump(body, -1);
  request.timeout_seconds = timeout_seconds;
  request.connect_timeout_seconds = std::min(timeout_seconds, request.connect_timeout_seconds);
  http::Response response = http::perform(request);
  if (response.status >= 400) {
    const bool retryable = response.status == 429 || response.status >= 500;
    // A refusal may quote the request, key included.
    const std::string detail = text::replace_all(error_detail(response.body), api_key, "***");
    throw Error(retryable ? ErrorKind::transient : ErrorKind::business,
                fmt::format("HTTP {}：{}", response.status, detail));
  }
  return response;
}

} // namespace

void check_tavily_key(const std::string& api_key, double timeout_seconds) {
  const http::Response response = search(api_key, "Tavily", "general", 1, timeout_seconds);
  const auto reply = json_file::parse(text::sanitize_utf8(response.body));
  if (!reply || !reply->is_object())
    throw Error(ErrorKind::transient, "Tavily 响应不是合法 JSON 对象");
}

WebSearchResult tavily_search(std::string_view query, std::string_view category, int max_results) {
  max_results = std::clamp(max_results, 1, 10);
  const http::Response response =
      search(config::settings()->TAVILY_API_KEY, query, category, max_results, TIMEOUT_SECONDS);
  const auto reply = json_file::parse(text::sanitize_utf8(response.body));
  if (!reply || !reply->is_object())
    throw Error(ErrorKind::transient, "Tavily 响应不是合法 JSON 对象");

  const Json& entries = reply->value("results", Json());
  std::vector<TavilyResult> results;
  if (entries.is_array())
    for (const auto& entry : entries)
      if (entry.is_object()) results.push_back(TavilyResult::from_json(entry));
  if (results.empty()) return {"（Tavily 无返回条目标题与摘要。）", {}};

  const RankedResults ranked =
      rank_tavily_results(std::move(results), query, category, time_util::now_seconds());
  if (ranked.results.empty()) return {"（Tavily 无足够高相关度的检索结果，请换查询词重试。）", {}};

  std::vector<SearchReference> references;
  for (const auto& result : ranked.results) {
    if (references.size() == static_cast<std::size_t>(max_results)) break;
    SearchReference reference;
    reference.source = "Tavily";
    reference.query = std::string(query);
    reference.title =
        result.title.empty() ? fmt::format("结果{}", references.size() + 1) : result.title;
    reference.url = result.url;
    reference.content = prepare_reference_content(result.raw_content, result.content);
    reference.snippet = shorten_snippet(reference.content);
    if (result.score > 0) reference.score = round_score(result.score);
    reference.low_confidence = ranked.low_confidence;
    references.push_back(std::move(reference));
  }
  return {format_search_references_for_tool(query, references), std::move(references)};
}

} // namespace tellvane::authoring
