#pragma once

// The three web search services and a few pages to read:
//   POST /search                  Tavily: checks "api_key" (keys start "tvly-"), answers
//                                 "results" with score, content, raw_content, published_date
//   POST /search_api/web_search   Doubao search: checks the bearer key, answers
//                                 Result.WebResults, or an error object with
//                                 ResponseMetadata.Error {Code, Message} and RequestId
//   GET  /html/?q=…               DuckDuckGo's HTML results page: "result results_links
//                                 web-result" blocks whose "result__a" links go through
//                                 "/l/?uddg=…", with "result__snippet" texts
//   GET  /pages/*                 pages to read: /pages/report and /pages/plain always, others
//                                 as set through the control route; /pages/redirect?to=<url>
//                                 answers 302 to that address
// Without scripted results every search answers three results about the query that link to
// /pages/report and /pages/plain.
//
// Control routes:
//   POST   /_sim/search/results   {"service": "tavily"|"doubao_search"|"duckduckgo",
//                                  "results": [...]}: the results that service answers from
//                                 now on, in its own reply format (an empty list for none)
//   POST   /_sim/search/pages     {"path": "/pages/x", "html": "...", "status": 200}
//   DELETE /_sim/search           back to the default results and pages
//
// Fault kinds of these services, beside the common ones:
//   search_error {"status": 403, "code": "...", "message": "..."}   Doubao search: an error
//                object with that code and message (status 200 is allowed: the service also
//                reports errors in a successful answer)
//   bad_body     {"status": 200, "body": "<html>…"}   any search service: a body that is not JSON

#include <string>
#include <utility>
#include <vector>

namespace cloudsim {

class Router;
struct SimContext;

inline constexpr const char* kTavilyService = "tavily";
inline constexpr const char* kDoubaoSearchService = "doubao_search";
inline constexpr const char* kDuckDuckGoService = "duckduckgo";
inline constexpr const char* kWebPagesService = "web_pages";

void register_search_services(Router& router, SimContext& sim);

std::vector<std::pair<std::string, std::string>> search_endpoint_lines(const SimContext& sim);

} // namespace cloudsim
