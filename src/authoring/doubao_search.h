#pragma once

// The Volcengine Doubao web search (its custom search API): results in the service's own order
// with their page text; every failure a DoubaoSearchError whose message carries the service's
// code, message and request id, and never the key.

#include "authoring/search_reference.h"
#include "support/error.h"

#include <string>
#include <string_view>

namespace tellvane::authoring {

class DoubaoSearchError : public Error {
public:
  using Error::Error;
};

// Asks the service at DOUBAO_SEARCH_URL with DOUBAO_SEARCH_API_KEY. The category "news" limits
// results to the past week, "finance" asks for the finance industry index.
WebSearchResult doubao_search(std::string_view query, std::string_view category, int max_results);

// Whether the service takes the key, by one search for a single result (billed as one call).
// Returns when it does; throws DoubaoSearchError otherwise.
void check_doubao_search_key(const std::string& api_key, double timeout_seconds);

} // namespace tellvane::authoring
