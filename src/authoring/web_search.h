#pragma once

// The web search the script writer offers the chat model: the configured provider (Tavily or
// Doubao search), and DuckDuckGo's results page when that yields nothing usable. A search never
// fails its caller: whatever goes wrong ends as a text the model can read, with no references.

#include "authoring/search_reference.h"

#include <optional>
#include <string>
#include <string_view>

namespace tellvane::authoring {

// `tavily_topic` is the topic's own search category ("general", "news", "finance"); without a
// valid one the TAVILY_TOPIC setting applies.
WebSearchResult
run_web_search_with_references(std::string_view query,
                               const std::optional<std::string>& tavily_topic = std::nullopt,
                               int max_results = 10);

// The text alone, with the default result count.
std::string run_web_search(std::string_view query,
                           const std::optional<std::string>& tavily_topic = std::nullopt);

} // namespace tellvane::authoring
