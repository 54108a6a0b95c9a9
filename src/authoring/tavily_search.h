#pragma once

// Tavily's search API: the results with their page text, filtered and ranked before the model
// sees them (tavily_ranking.h).

#include "authoring/search_reference.h"

#include <string>
#include <string_view>

namespace tellvane::authoring {

// Asks Tavily with TAVILY_API_KEY. A reply without usable results gives a text that says so
// and no references; an HTTP error status, a transport failure or a reply that is not JSON
// throws tellvane::Error (the key never appears in a message).
WebSearchResult tavily_search(std::string_view query, std::string_view category, int max_results);

// Whether the service takes the key, by one search for a single result (the cheapest call it
// bills: one credit). Returns when it does; throws as tavily_search does otherwise.
void check_tavily_key(const std::string& api_key, double timeout_seconds);

} // namespace tellvane::authoring
