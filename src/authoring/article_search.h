#pragma once

// Search of the channel's own earlier scripts: every content.md under the channel's products
// folder is scanned on each query (no index to keep in step with the folder), recalled by
// keyword hits in title and text and ranked by a light similarity score. A hit carries a
// summary, key points and quotable sentences for the chat model, and can become a reference
// entry of the topic.

#include "support/json_file.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tellvane::authoring {

namespace fs = std::filesystem;

// Share of the web reference cap that local articles may take.
inline constexpr double LOCAL_ARTICLE_REFERENCE_SHARE = 0.3;
// Characters of a file that are read; a pasted book must not stall the search.
inline constexpr std::size_t ARTICLE_MAX_READ_CHARS = 160000;
inline constexpr double ARTICLE_DEFAULT_MIN_SCORE = 0.45;

inline constexpr std::string_view LOCAL_ARTICLE_SOURCE = "本地文章";

struct ArticleSearchResult {
  std::string title;
  std::string date; // "YYYY-MM-DD" of the file's modification time; empty when unknown
  std::string path;
  std::string summary;
  std::vector<std::string> key_points;
  std::vector<std::string> quotes;
  double similarity = 0.0; // 0–1, 4 decimals
  Json extra = Json::object();

  // Every field but `extra`, in order, then the non-empty members of `extra`.
  Json to_json() const;
};

// max(1, round(0.3 × reference cap)): 3, 6, 12, 18, 24 for the caps 10 … 80.
int max_local_article_references(int reference_cap);
// The same for the configured cap; a process without settings counts the cap as 0.
int max_local_article_references();

struct ArticleSearchOptions {
  std::string query;
  // Nothing or 0: the local-article cap. Always clamped to 1 … cap.
  std::optional<int> limit;
  // Taken from the tool call so that a call naming them is valid; the search does not use them.
  std::string search_type = "hybrid";
  std::vector<std::string> fields;
  bool return_quotes = true;
  bool return_summary = true;
  double min_score = ARTICLE_DEFAULT_MIN_SCORE;
  // Folders or content.md files to scan instead of the channel's products folder.
  std::optional<std::vector<fs::path>> roots;
  // The channel; nothing or empty: the configured default channel.
  std::optional<std::string> template_key;
  // Never returned: the topic's own content.md.
  std::optional<fs::path> exclude_path;
};

// Hits, most similar first. Never throws for file-system trouble: an unreadable file or folder
// is left out.
std::vector<ArticleSearchResult> search_articles(const ArticleSearchOptions& options);

// The best hit per file (by path, else by trimmed title) over all groups, most similar first,
// at most `limit` (nothing or 0: the local-article cap; clamped to 1 … cap).
std::vector<ArticleSearchResult>
merge_article_results(const std::vector<std::vector<ArticleSearchResult>>& groups,
                      std::optional<int> limit = std::nullopt);

// The tool answer for the chat model.
std::string format_my_article_search_payload(std::string_view query,
                                             const std::vector<ArticleSearchResult>& results);

// A reference entry with the members source, query, title, url, snippet, content, score and
// low_confidence.
Json article_result_to_reference(const ArticleSearchResult& result, std::string_view query);

// search_articles() answered as tool text.
std::string run_my_article_search(const ArticleSearchOptions& options);

// --- the text rules the search is built from ---------------------------------------------------

// Lower-cased Latin-or-digit words and CJK runs (with the 2-character pieces of runs of 3 or
// more), without stop words and repeats, in order of first appearance.
std::vector<std::string> article_tokens(std::string_view text);

// The first Markdown heading among the first 40 lines, without "#" and blanks; nothing when
// there is none.
std::optional<std::string> article_heading(std::string_view text);

// 0–1, 4 decimals. Title and text must already be lower-cased (ASCII letters).
double article_score(const std::vector<std::string>& tokens, std::string_view title_lower,
                     std::string_view text_lower);

// Pieces of 18–180 characters, split after sentence ends and at line breaks.
std::vector<std::string> article_sentences(std::string_view text);

// The `n` sentences that carry most query tokens and point markers, best first.
std::vector<std::string> best_article_sentences(const std::vector<std::string>& sentences,
                                                const std::vector<std::string>& tokens,
                                                std::size_t n);

// The best two sentences (else the first two), at most 240 characters.
std::string article_summary(const std::vector<std::string>& sentences,
                            const std::vector<std::string>& tokens);

} // namespace tellvane::authoring
