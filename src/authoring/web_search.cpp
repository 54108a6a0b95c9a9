#include "authoring/web_search.h"

#include "authoring/doubao_search.h"
#include "authoring/duckduckgo_search.h"
#include "authoring/tavily_search.h"
#include "storage/config.h"
#include "support/error.h"
#include "support/text.h"

#include <fmt/format.h>

namespace tellvane::authoring {

namespace {

std::string failure_text(const std::exception& e) {
  return fmt::format("{}: {}", kind_name(kind_of(e)), e.what());
}

} // namespace

WebSearchResult run_web_search_with_references(std::string_view raw_query,
                                               const std::optional<std::string>& tavily_topic,
                                               int max_results) {
  const std::string query = text::strip(raw_query);
  if (query.empty()) return {"（空查询。）", {}};

  const auto settings = config::settings();
  const bool tavily = config::resolve_search_provider() == "tavily";
  const std::string label = tavily ? "Tavily" : "豆包搜索";
  const std::string key_name = tavily ? "TAVILY_API_KEY" : "DOUBAO_SEARCH_API_KEY";
  const std::string& key = tavily ? settings->TAVILY_API_KEY : settings->DOUBAO_SEARCH_API_KEY;

  std::string provider_failure;
  if (text::is_blank(key)) {
    provider_failure = "未配置 " + key_name;
  } else {
    try {
      const std::string category = config::resolve_tavily_topic(tavily_topic);
      WebSearchResult found = tavily ? tavily_search(query, category, max_results)
                                     : doubao_search(query, category, max_results);
      if (!found.references.empty()) return found;
      provider_failure = found.text;
    } catch (const std::exception& e) {
      provider_failure = failure_text(e);
    }
  }

  try {
    WebSearchResult fallback = duckduckgo_search(query);
    if (!fallback.references.empty()) {
      fallback.text =
          fmt::format("（{} 未取得可用结果，已自动改用 DuckDuckGo。）\n{}", label, fallback.text);
      return fallback;
    }
    return {fmt::format("{} 未取得可用结果：{}\n{}", label, provider_failure, fallback.text), {}};
  } catch (const std::exception& e) {
    return {fmt::format("搜索失败：{}={}；DuckDuckGo={}", label, provider_failure, failure_text(e)),
            {}};
  }
}

std::string run_web_search(std::string_view query, const std::optional<std::string>& tavily_topic) {
  return run_web_search_with_references(query, tavily_topic).text;
}

} // namespace tellvane::authoring
