#pragma once

// DuckDuckGo's HTML results page: the fallback that needs no key. Titles, addresses and the
// short snippets of the page, no page text.

#include "authoring/search_reference.h"

#include <string>
#include <string_view>
#include <vector>

namespace tellvane::authoring {

inline constexpr std::size_t DUCKDUCKGO_MAX_HITS = 6;

struct DuckDuckGoHit {
  std::string title;
  std::string url; // the result's own address, unwrapped from the service's redirect link
  std::string snippet;

  bool operator==(const DuckDuckGoHit&) const = default;
};

// The hits of a results page: from its result blocks, else from its result links alone.
std::vector<DuckDuckGoHit> parse_duckduckgo_results(std::string_view html);

// The address behind one of the service's redirect links ("/l/?uddg=…", also protocol-relative
// or absolute on the service's host); any other address as it is.
std::string unwrap_duckduckgo_link(std::string_view href);

// Fetches the results page for the query. An HTTP error status or a transport failure throws
// tellvane::Error; a page without hits gives a text that says so and no references.
WebSearchResult duckduckgo_search(std::string_view query);

} // namespace tellvane::authoring
