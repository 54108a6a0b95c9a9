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

} // namespace tellvane::authoring
