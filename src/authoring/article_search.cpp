/*
 * Searches scripts stored as content.md files, under given roots or a channel's products folder,
 * for those closest to a query, and turns the best into results and reference records.
 * search_articles tokenises the query once, walks the files, reads each as UTF-8 up to a length
 * cap, and scores it by token coverage, density and title hits. Only the top `limit` candidates
 * keep their text, and only those go on to sentence splitting, key-point ranking and summary
 * building in make_result. merge_article_results joins several result lists by path, and the
 * remaining functions turn results into JSON, with the result cap taken from settings.
 */
#include "authoring/article_search.h"

#include "storage/config.h"
#include "storage/templates.h"
#include "support/error.h"
#include "support/text.h"
#include "support/time_util.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <unordered_map>
#include <unordered_set>

namespace tellvane::authoring {

namespace {

constexpr std::string_view CONTENT_FILE_NAME = "content.md";
// article_heading looks for a Markdown heading only within this many lines.
constexpr std::size_t HEADING_SCAN_LINES = 40;
// article_sentences drops any piece outside these code-point bounds.
constexpr std::size_t SENTENCE_MIN_CHARS = 18;
constexpr std::size_t SENTENCE_MAX_CHARS = 180;
// article_summary cuts a longer summary to 237 code points plus three dots, so it stays within
// this bound.
constexpr std::size_t SUMMARY_MAX_CHARS = 240;
// Quotes are the first QUOTE_COUNT key points, so a QUOTE_COUNT above KEY_POINT_COUNT would add
// nothing.
constexpr std::size_t KEY_POINT_COUNT = 3;
constexpr std::size_t QUOTE_COUNT = 2;
constexpr std::size_t SUMMARY_SENTENCE_COUNT = 2;

// Sent as the payload's message when a search finds nothing.
constexpr std::string_view NO_SIMILAR_ARTICLE_MESSAGE =
    "未发现明显相似旧文，可继续创作；如涉及最新事实，请再用 web_search 核验。";

// Checked against whole Latin tokens, whole CJK runs and, in the final dedupe, every two-character
// pair, so a pair equal to one of these is dropped too.
constexpr std::array<std::string_view, 26> STOP_WORDS = {
    "与",   "了",   "及",     "和",   "在",   "对",   "把",   "是",   "的",
    "让",   "这",   "那",     "一个", "一种", "如何", "怎么", "是否", "最新",
    "这个", "那个", "为什么", "and",  "for",  "the",  "with", "about"};

// A sentence holding any of these gets a bonus of 1 in best_article_sentences, even with no query
// token in it.
constexpr std::array<std::string_view, 10> POINT_MARKERS = {
    "认为", "关键", "核心", "本质", "不是", "而是", "因为", "所以", "意味着", "真正"};

bool is_stop_word(std::string_view token) {
  return std::find(STOP_WORDS.begin(), STOP_WORDS.end(), token) != STOP_WORDS.end();
}

// The unified ideographs and their extension A: Chinese scripts hardly use anything else, and
// punctuation such as "，" must not join two words into one run.
bool is_cjk(char32_t cp) {
  return (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0x3400 && cp <= 0x4DBF);
}

bool is_latin_or_digit(char32_t cp) {
  return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
}

// After a first letter or digit a token also takes . _ + -, so "c++" or "v1.2" stays whole; a
// token cannot start with one of these marks.
bool continues_latin_token(char32_t cp) {
  return is_latin_or_digit(cp) || cp == '.' || cp == '_' || cp == '+' || cp == '-';
}

void ascii_lower_in_place(std::string& s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

bool has_ascii_letter(std::string_view s) {
  return std::any_of(s.begin(), s.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

// Correctly rounded from the binary value, like formatting with four decimals and reading the
// text back.
double round4(double value) {
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 4);
  // On a conversion failure the value comes back unrounded; otherwise 0.123456 becomes "0.1235"
  // and is read back as 0.1235.
  if (ec != std::errc()) return value;
  double out = value;
  std::from_chars(buf, end, out);
  return out;
}

int clamp_limit(std::optional<int> limit, int cap) {
  // A missing or zero limit means the cap, other values are clamped into 1..cap, and a cap below 1
  // counts as 1: with cap 4, limit 50 gives 4 and limit -3 gives 1.
  const int wanted = (!limit || *limit == 0) ? cap : *limit;
  return std::clamp(wanted, 1, std::max(cap, 1));
}

// --- query tokens matched against many files -----------------------------------------------------

// Counts one query token in file after file. CJK tokens start with one of a handful of lead
// bytes that fill a third of Chinese text, so a search that scans for the first byte stops at
// almost every character; memmem of glibc and macOS skips by byte pairs, elsewhere a
// Boyer–Moore–Horspool table is built once per query and used on every file.
#if defined(__GLIBC__) || defined(__APPLE__)
#define TELLVANE_HAVE_MEMMEM 1
#endif

// Deleting the copy also suppresses the implicit move, so a matcher cannot sit in a vector
// directly; PreparedQuery keeps each behind a unique_ptr.
class TokenMatcher {
public:
  explicit TokenMatcher(std::string_view token) : token_(token) {}
  TokenMatcher(const TokenMatcher&) = delete;
  TokenMatcher& operator=(const TokenMatcher&) = delete;

  std::string_view token() const { return token_; }

  // Non-overlapping occurrences, as a text search counts them.
  std::size_t count_in(std::string_view hay) const {
    std::size_t n = 0;
    const char* p = hay.data();
    const char* const end = hay.data() + hay.size();
    // The token must be non-empty, or a match would not move p and the loop would not end;
    // article_tokens yields only tokens of two or more bytes.
    while (p < end) {
#ifdef TELLVANE_HAVE_MEMMEM
      const void* hit =
          ::memmem(p, static_cast<std::size_t>(end - p), token_.data(), token_.size());
      if (!hit) break;
      p = static_cast<const char*>(hit) + token_.size();
#else
      // The searcher returns the match as a [first, last) pair, or (end, end) when there is none.
      const auto [first, last] = searcher_(p, end);
      if (first == end) break;
      p = last;
#endif
      ++n;
    }
    return n;
  }

private:
  std::string_view token_; // points into the caller's token list, which outlives the matcher
#ifndef TELLVANE_HAVE_MEMMEM
  // Initialised after token_ because members are built in declaration order, so the skip table is
  // built from the view already set; declaring this member first would read token_ before it is
  // set.
  std::boyer_moore_horspool_searcher<const char*> searcher_{token_.data(),
                                                            token_.data() + token_.size()};
#endif
};

// Tokens and their matchers, built once per query and used on every file. The matchers view the
// strings inside `tokens`, so that vector must not change after construction, which is why the
// object cannot be copied.
struct PreparedQuery {
  std::vector<std::string> tokens;
  std::vector<std::unique_ptr<TokenMatcher>> matchers;
  bool needs_lower_case = false; // CJK and digits have no case: the text is used as it is

  PreparedQuery(const PreparedQuery&) = delete;
  PreparedQuery& operator=(const PreparedQuery&) = delete;

  explicit PreparedQuery(std::vector<std::string> t) : tokens(std::move(t)) {
    for (const auto& token : tokens) {
      matchers.push_back(std::make_unique<TokenMatcher>(token));
      // Set when any token has an ASCII letter; otherwise search_articles skips lowering each
      // file.
      needs_lower_case = needs_lower_case || has_ascii_letter(token);
    }
  }
};

// Each token adds 2.5 when found in the title, else 1.0 when found in the text, and coverage
// divides the sum by the 2.5-per-token maximum. Density saturates at 12 text occurrences, and the
// title boost is 0.2 times the share of tokens found in the title. Two tokens, A in the title and
// 4 times in the text, B 2 times in the text: coverage 3.5/5 = 0.7, density 6/12 = 0.5, boost 0.1,
// score 0.49 + 0.1 + 0.1 = 0.69.
double score_prepared(const PreparedQuery& query, std::string_view title_lower,
                      std::string_view text_lower) {
  const std::size_t n = query.matchers.size();
  if (n == 0) return 0.0;
  double total = 0.0;
  std::size_t title_hits = 0;
  std::size_t occurrences = 0;
  for (const auto& matcher : query.matchers) {
    const std::size_t in_text = matcher->count_in(text_lower);
    occurrences += in_text;
    // A title hit takes precedence and counts even when the token is absent from the text; the
    // text occurrences feed density either way.
    if (title_lower.find(matcher->token()) != std::string_view::npos) {
      total += 2.5;
      ++title_hits;
    } else if (in_text > 0) {
      total += 1.0;
    }
  }
  const double nq = static_cast<double>(n);
  const double coverage = total / std::max(2.5 * nq, 1.0);
  const double density = std::min(static_cast<double>(occurrences) / 12.0, 1.0);
  const double title_boost =
      0.2 * std::min(static_cast<double>(title_hits) / std::max(nq, 1.0), 1.0);
  // The three parts add up to at most 1.1, hence the cap at 1.0.
  return round4(std::min(0.7 * coverage + 0.2 * density + title_boost, 1.0));
}

// --- reading -------------------------------------------------------------------------------------

// Length of the well-formed UTF-8 sequence starting at s[0]; 0 when s[0] cannot start one given
// the bytes present; -1 when more bytes are needed to tell.
int utf8_sequence_length(const unsigned char* s, std::size_t avail) {
  const unsigned char b = s[0];
  if (b < 0x80) return 1;
  int len = 0;
  unsigned char lo = 0x80, hi = 0xBF; // range of the second byte
  // C0, C1 and F5..FF can begin no well-formed sequence, and neither can a continuation byte, so
  // they reach the final branch; E0 and F0 raise the second byte's floor to exclude overlong
  // forms, and F4 lowers its ceiling to stay within U+10FFFF.
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F; // no surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (int i = 1; i < len; ++i) {
    // -1 comes back only when every byte present so far is valid; a bad byte earlier returns 0
    // first.
    if (static_cast<std::size_t>(i) >= avail) return -1;
    const unsigned char c = s[i];
    if (i == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) return 0;
  }
  return len;
}

// Reads the file into `buf` as UTF-8, every byte that is not part of a well-formed sequence
// dropped, cut after `max_chars` code points. The bytes are decoded in place in a buffer the
// caller reuses from file to file, so a clean file costs one read and one pass; a large file is
// read only as far as the cut. False when the file cannot be read.
bool read_article_text(const fs::path& path, std::size_t max_chars, std::string& buf) {
  buf.clear();
  try {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return false;
    const std::streamoff end = in.tellg();
    in.seekg(0);
    // A well-formed text of max_chars code points has at most four bytes each.
    const std::size_t block = std::max<std::size_t>(4 * max_chars, 4096);
    // When tellg gives no positive size, for an empty file or a stream that cannot tell, one block
    // is tried and the short read then ends the loop.
    std::size_t remaining = end > 0 ? static_cast<std::size_t>(end) : block;
    std::size_t w = 0;     // end of the decoded text
    std::size_t r = 0;     // start of the bytes not yet judged
    std::size_t chars = 0; // code points decoded
    bool eof = false;
    bool first_read = true;
    while (chars < max_chars && !eof) {
      buf.erase(w, r - w); // keeps only an unfinished sequence from the last read
      r = w;
      const std::size_t want = std::min(remaining, block);
      const std::size_t old = buf.size();
      buf.resize(old + want);
      in.read(buf.data() + old, static_cast<std::streamsize>(want));
      const auto got = static_cast<std::size_t>(in.gcount());
      if (in.bad()) return false;
      buf.resize(old + got);
      remaining = remaining > got ? remaining - got : 0;
      // A file that grows while it is read is read as far as its size at the start.
      eof = got < want || remaining == 0;
      // Starting r at 3 leaves the mark out of the decoded text; a buffer shorter than three bytes
      // simply does not match.
      if (first_read && buf.compare(0, 3, "\xEF\xBB\xBF") == 0) r = 3; // a Windows editor's mark
      first_read = false;

      auto* bytes = reinterpret_cast<unsigned char*>(buf.data());
      const std::size_t size = buf.size();
      while (r < size && chars < max_chars) {
        // The decoded text is written at w while reading at r, and w never passes r, so no unread
        // byte is overwritten; ASCII takes the quick path.
        if (bytes[r] < 0x80) {
          bytes[w++] = bytes[r++];
          ++chars;
          continue;
        }
        const int len = utf8_sequence_length(bytes + r, size - r);
        if (len < 0 && !eof) break; // the sequence goes on in the next read
        // At the end of the file an incomplete tail (-1) is dropped byte by byte like any other
        // invalid byte.
        if (len <= 0) {
          ++r; // undecodable: dropped
          continue;
        }
        // std::copy needs its destination to start outside the source range, which holds because w
        // is below r here.
        if (w != r) std::copy(bytes + r, bytes + r + len, bytes + w);
        w += static_cast<std::size_t>(len);
        r += static_cast<std::size_t>(len);
        ++chars;
      }
    }
    // Discards any unfinished sequence kept for a next read and any bytes past the cut.
    buf.resize(w);
    return true;
  } catch (const std::exception&) {
    return false; // the stream library reports some read errors by throwing
  }
}

std::string modification_date(const fs::path& path) {
  // Gives an empty date when the time cannot be read; otherwise the file-clock time goes to system
  // time and then to the local calendar date.
  std::error_code ec;
  const auto written = fs::last_write_time(path, ec);
  if (ec) return {};
  const auto system = std::chrono::file_clock::to_sys(written);
  return time_util::local_date_iso(std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(system)));
}

// --- the files to scan ---------------------------------------------------------------------------

fs::path resolved(const fs::path& path) {
  std::error_code ec;
  // Falls back from weakly_canonical, which resolves links in the part that exists, to an absolute
  // path, and last to the path as given, each normalised so equal paths compare equal.
  fs::path out = fs::weakly_canonical(path, ec);
  if (!ec) return out;
  out = fs::absolute(path, ec);
  return ec ? path.lexically_normal() : out.lexically_normal();
}

bool is_content_file_name(const fs::path& path) {
  static const fs::path name{std::string(CONTENT_FILE_NAME)};
  // Only the file name is compared, by its exact native form, so the match is case-sensitive even
  // where the filesystem is not.
  return path.filename().native() == name.native();
}

// Every content.md under the roots, each root in path order. Paths are compared with the
// excluded one after resolving; for a file met in the walk that is not itself a link, the
// resolved root plus its place below the root is its resolved path (the walk does not enter
// linked folders), which saves resolving thousands of paths one component at a time.
std::vector<fs::path> content_files(const std::vector<fs::path>& roots,
                                    const std::optional<fs::path>& exclude) {
  std::optional<fs::path> excluded;
  // An empty exclude path counts as none.
  if (exclude && !exclude->empty()) excluded = resolved(*exclude);
  std::vector<fs::path> out;
  for (const auto& root : roots) {
    if (root.empty()) continue;
    const fs::path root_resolved = resolved(root);
    // A root that is itself the excluded path is skipped whole, file or folder.
    if (excluded && root_resolved == *excluded) continue;
    std::error_code ec;
    const auto status = fs::status(root, ec);
    if (ec) continue;
    if (fs::is_regular_file(status)) {
      // A root naming a file is kept only when it is called content.md.
      if (is_content_file_name(root)) out.push_back(root);
      continue;
    }
    if (!fs::is_directory(status)) continue;
    std::vector<fs::path> found;
    // Folders that deny access are skipped instead of ending the walk; any other error while
    // advancing stops this root's walk but keeps what was found.
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    if (ec) continue;
    for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      const fs::directory_entry& entry = *it;
      if (!is_content_file_name(entry.path())) continue;
      std::error_code type_ec;
      // is_regular_file follows links, so a link to a content.md file is taken as well.
      if (!entry.is_regular_file(type_ec) || type_ec) continue;
      if (excluded) {
        const bool link = entry.is_symlink(type_ec);
        const fs::path resolved_path =
            link ? resolved(entry.path()) : root_resolved / entry.path().lexically_relative(root);
        if (resolved_path == *excluded) continue;
      }
      found.push_back(entry.path());
    }
    // Sorting each root's files by native string makes the order, and with it the tie-breaking in
    // search_articles, independent of directory listing order.
    std::sort(found.begin(), found.end(),
              [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
    out.insert(out.end(), std::make_move_iterator(found.begin()),
               std::make_move_iterator(found.end()));
  }
  return out;
}

std::optional<fs::path> channel_products_root(const std::optional<std::string>& template_key) {
  // A trimmed template key names the channel, else the settings' default template does; missing
  // settings, a failed lookup or an empty key all mean no root, so only explicit roots are then
  // searched.
  std::string channel = template_key ? text::strip(*template_key) : std::string();
  if (channel.empty()) {
    const auto settings = config::settings();
    if (!settings) return std::nullopt;
    try {
      channel = templates::get_template(settings->DEFAULT_TEMPLATE).key;
    } catch (const Error&) {
      return std::nullopt; // no channel at all: nothing to search
    }
  }
  if (channel.empty()) return std::nullopt;
  return config::locations().PRODUCTS_DIR / fs::path(channel);
}

// --- sentences -----------------------------------------------------------------------------------

bool ends_sentence(char32_t cp) {
  switch (cp) {
  case U'。':
  case U'！':
  case U'？':
  case U'!':
  case U'?':
  case U'；':
  case U';':
    return true;
  default:
    return false;
  }
}

// White space collapsed to single spaces, list and quote markup trimmed from both ends.
std::string clean_piece(std::string_view piece) {
  std::string collapsed;
  collapsed.reserve(piece.size());
  bool in_space = false;
  for (std::size_t pos = 0; pos < piece.size();) {
    const std::size_t at = pos;
    const char32_t cp = text::next_code_point(piece, pos);
    if (text::is_space(cp)) {
      if (!in_space) collapsed += ' ';
      in_space = true;
      continue;
    }
    in_space = false;
    collapsed.append(piece.substr(at, pos - at));
  }
  // Stripping this set from both ends removes bullets, emphasis, code ticks, heading marks and
  // quote arrows: "> - **point**" becomes "point".
  return text::strip_chars(collapsed, U" -_*`#>");
}

bool contains_point_marker(std::string_view sentence) {
  return std::any_of(POINT_MARKERS.begin(), POINT_MARKERS.end(), [&](std::string_view marker) {
    return sentence.find(marker) != std::string_view::npos;
  });
}

// text stays empty until the candidate is kept, so rejected files never have their text copied.
struct SearchCandidate {
  double score = 0.0;
  std::size_t order = 0; // place in the walk; earlier wins a tie
  fs::path path;
  std::string title;
  std::string text;
};

bool ranks_before(const SearchCandidate& a, const SearchCandidate& b) {
  // Higher score first, then earlier place in the walk; places are unique, so no two candidates
  // tie.
  return a.score != b.score ? a.score > b.score : a.order < b.order;
}

// The date is the file's modification date, not one found in the text, and quotes are the first
// two key points, not a separate pick.
ArticleSearchResult make_result(const SearchCandidate& c, const std::vector<std::string>& tokens,
                                const ArticleSearchOptions& options) {
  ArticleSearchResult result;
  result.title = c.title;
  result.date = modification_date(c.path);
  result.path = c.path.string();
  const auto sentences = article_sentences(c.text);
  result.key_points = best_article_sentences(sentences, tokens, KEY_POINT_COUNT);
  if (options.return_summary) result.summary = article_summary(sentences, tokens);
  if (options.return_quotes)
    result.quotes.assign(result.key_points.begin(),
                         result.key_points.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                         QUOTE_COUNT, result.key_points.size())));
  result.similarity = c.score;
  return result;
}

bool is_empty_extra(const Json& value) {
  // Null, the empty string, an empty array and an empty object count as empty; false and zero are
  // kept.
  return value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty()) ||
         ((value.is_array() || value.is_object()) && value.empty());
}

} // namespace

// --- the result ----------------------------------------------------------------------------------

Json ArticleSearchResult::to_json() const {
  // The seven fixed fields are always written, even when empty; extra keys come after them, and
  // one sharing a fixed field's name replaces it.
  Json out = Json::object();
  out["title"] = title;
  out["date"] = date;
  out["path"] = path;
  out["summary"] = summary;
  out["key_points"] = key_points;
  out["quotes"] = quotes;
  out["similarity"] = similarity;
  if (extra.is_object())
    for (const auto& [key, value] : extra.items())
      if (!is_empty_extra(value)) out[key] = value;
  return out;
}

int max_local_article_references(int reference_cap) {
  // Half-way cases round to even, as the cap table of the settings page was computed.
  const double share = std::nearbyint(LOCAL_ARTICLE_REFERENCE_SHARE * reference_cap);
  // At least 1 is returned, even for a zero or negative cap.
  return std::max(1, static_cast<int>(share));
}

int max_local_article_references() {
  const auto settings = config::settings();
  // Without settings the cap passed on is 0, which comes back as 1.
  return max_local_article_references(settings ? settings->TAVILY_MAX_REFERENCES : 0);
}

// --- text rules ----------------------------------------------------------------------------------

std::vector<std::string> article_tokens(std::string_view input) {
  // Only ASCII letters are lowered, so texts must be lowered the same way before matching, as
  // search_articles does with ascii_lower_in_place.
  std::string lower(input);
  ascii_lower_in_place(lower);
  const std::string_view s = lower;

  std::vector<std::string> raw;
  for (std::size_t pos = 0; pos < s.size();) {
    const std::size_t start = pos;
    const char32_t cp = text::next_code_point(s, pos);
    // A Latin token runs from a letter or digit through the following token characters; tokens
    // under two bytes and stop words are dropped, so "C++ for" yields only "c++".
    if (is_latin_or_digit(cp)) {
      std::size_t end = pos;
      while (end < s.size()) {
        std::size_t next = end;
        if (!continues_latin_token(text::next_code_point(s, next))) break;
        end = next;
      }
      pos = end;
      const std::string token(s.substr(start, end - start));
      if (token.size() >= 2 && !is_stop_word(token)) raw.push_back(token);
      continue;
    }
    // Anything neither Latin nor CJK, punctuation and spaces included, only separates tokens.
    if (!is_cjk(cp)) continue;
    std::vector<std::size_t> bounds{start, pos}; // byte offsets of the run's characters
    while (pos < s.size()) {
      std::size_t next = pos;
      if (!is_cjk(text::next_code_point(s, next))) break;
      pos = next;
      bounds.push_back(pos);
    }
    const std::size_t chars = bounds.size() - 1;
    // A single character is dropped, a run of two or more is kept whole, and a run of three or
    // more also yields every two-character pair: ABCD gives ABCD, AB, BC and CD.
    if (chars < 2) continue;
    std::string run(s.substr(start, pos - start));
    if (is_stop_word(run)) continue;
    raw.push_back(std::move(run));
    if (chars >= 3)
      for (std::size_t i = 0; i + 2 < bounds.size(); ++i)
        raw.emplace_back(s.substr(bounds[i], bounds[i + 2] - bounds[i]));
  }

  // Duplicates are dropped keeping the first appearance; the set views strings in `raw`, which is
  // not changed while they are used.
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;
  for (const auto& token : raw) {
    if (is_stop_word(token) || !seen.insert(token).second) continue;
    out.push_back(token);
  }
  return out;
}

std::optional<std::string> article_heading(std::string_view text) {
  std::size_t line_start = 0;
  // line_start may equal the size so that a last line without a line feed is read; a text ending
  // in a line feed yields one final empty line.
  for (std::size_t line = 0; line < HEADING_SCAN_LINES && line_start <= text.size(); ++line) {
    std::size_t line_end = text.find('\n', line_start);
    if (line_end == std::string_view::npos) line_end = text.size();
    std::string_view l = text.substr(line_start, line_end - line_start);
    line_start = line_end + 1;
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);

    std::size_t i = 0;
    // Up to three leading spaces, then one to six hashes followed by white space, make a heading;
    // "#Title" without the space is not one.
    while (i < l.size() && i < 3 && l[i] == ' ')
      ++i;
    std::size_t hashes = 0;
    while (i + hashes < l.size() && l[i + hashes] == '#')
      ++hashes;
    if (hashes < 1 || hashes > 6) continue;
    std::size_t pos = i + hashes;
    // A line of hashes alone is passed over.
    if (pos >= l.size()) continue;
    std::size_t after = pos;
    if (!text::is_space(text::next_code_point(l, after))) continue;
    std::string title(l.substr(pos));
    // Trimming white space and hashes in turn until nothing changes removes a closing run as in
    // "Title ##" and the spaces around it.
    for (;;) {
      std::string trimmed = text::strip_chars(text::strip(title), U"#");
      if (trimmed == title) break;
      title = std::move(trimmed);
    }
    // An empty heading is passed over for a later one.
    if (!title.empty()) return title;
  }
  return std::nullopt;
}

double article_score(const std::vector<std::string>& tokens, std::string_view title_lower,
                     std::string_view text_lower) {
  // Builds the matchers for this one call, where search_articles reuses one PreparedQuery; the
  // tokens must already be lowered like the texts.
  return score_prepared(PreparedQuery(tokens), title_lower, text_lower);
}

std::vector<std::string> article_sentences(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // A piece is kept only when its cleaned form has 18 to 180 code points, which drops short
  // fragments such as headings and over-long paragraphs.
  auto flush = [&](std::size_t end) {
    if (end <= start) return;
    std::string piece = clean_piece(text.substr(start, end - start));
    const std::size_t chars = text::cp_length(piece);
    if (chars >= SENTENCE_MIN_CHARS && chars <= SENTENCE_MAX_CHARS) out.push_back(std::move(piece));
  };
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t at = pos;
    const char32_t cp = text::next_code_point(text, pos);
    // A line feed ends a piece without joining it; a sentence mark stays at the end of its
    // sentence, and the white space after it is skipped.
    if (cp == '\n') {
      flush(at);
      start = pos;
    } else if (ends_sentence(cp)) {
      flush(pos);
      while (pos < text.size()) {
        std::size_t next = pos;
        if (!text::is_space(text::next_code_point(text, next))) break;
        pos = next;
      }
      start = pos;
    }
  }
  // The tail after the last mark or line feed is kept as well.
  flush(text.size());
  return out;
}

std::vector<std::string> best_article_sentences(const std::vector<std::string>& sentences,
                                                const std::vector<std::string>& tokens,
                                                std::size_t n) {
  struct Ranked {
    double rank;
    const std::string* sentence;
  };
  std::vector<Ranked> ranked;
  std::unordered_set<std::string_view> seen;
  for (const auto& sentence : sentences) {
    // A repeated sentence is ranked once; the set views strings in `sentences`, which outlive the
    // loop.
    if (!seen.insert(sentence).second) continue;
    const std::string lower = text::ascii_lower(sentence);
    std::size_t hits = 0;
    // Each token counts once per sentence however often it occurs, matched against the
    // ASCII-lowered sentence.
    for (const auto& token : tokens)
      if (lower.find(token) != std::string::npos) ++hits;
    const int bonus = contains_point_marker(sentence) ? 1 : 0;
    // Sentences with neither a token nor a marker are never picked, so fewer than n may come back.
    if (hits == 0 && bonus == 0) continue;
    const double length_part =
        std::min(static_cast<double>(text::cp_length(sentence)) / 120.0, 1.0);
    // Two points per token hit, one for a marker, plus a length share reaching 1 at 120 code
    // points: two hits, a marker and 60 code points give 4 + 1 + 0.5 = 5.5.
    ranked.push_back({2.0 * static_cast<double>(hits) + bonus + length_part, &sentence});
  }
  // The stable sort keeps text order among equal ranks.
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const Ranked& a, const Ranked& b) { return a.rank > b.rank; });
  std::vector<std::string> out;
  for (std::size_t i = 0; i < ranked.size() && i < n; ++i)
    out.push_back(*ranked[i].sentence);
  return out;
}

std::string article_summary(const std::vector<std::string>& sentences,
                            const std::vector<std::string>& tokens) {
  std::vector<std::string> picked =
      best_article_sentences(sentences, tokens, SUMMARY_SENTENCE_COUNT);
  // With no ranked sentence the summary falls back to the first two sentences, and is empty when
  // there are none.
  if (picked.empty())
    picked.assign(sentences.begin(),
                  sentences.begin() + static_cast<std::ptrdiff_t>(
                                          std::min(SUMMARY_SENTENCE_COUNT, sentences.size())));
  std::string summary = text::join(picked, " ");
  // Past 240 code points it is cut to 237, trailing space is trimmed and three dots are added, so
  // it never exceeds 240.
  if (text::cp_length(summary) > SUMMARY_MAX_CHARS)
    summary = text::rstrip(text::cp_cut(summary, SUMMARY_MAX_CHARS - 3)) + "...";
  return summary;
}

// --- search --------------------------------------------------------------------------------------

std::vector<ArticleSearchResult> search_articles(const ArticleSearchOptions& options) {
  const std::string query = text::strip(options.query);
  // A blank query returns nothing without touching the disk; so does one whose tokens are all stop
  // words or single characters.
  if (query.empty()) return {};
  const PreparedQuery prepared(article_tokens(query));
  if (prepared.tokens.empty()) return {};

  const auto limit =
      static_cast<std::size_t>(clamp_limit(options.limit, max_local_article_references()));
  // NaN selects the default threshold; any other value is clamped to 0..1.
  const double min_score = std::isnan(options.min_score) ? ARTICLE_DEFAULT_MIN_SCORE
                                                         : std::clamp(options.min_score, 0.0, 1.0);

  std::vector<fs::path> roots;
  // Explicit roots, even an empty list, replace the channel folder.
  if (options.roots) {
    roots = *options.roots;
  } else if (auto root = channel_products_root(options.template_key)) {
    roots.push_back(std::move(*root));
  }

  // Only the best `limit` files keep their text for the sentence work; the others are scored
  // and forgotten, so a query over thousands of scripts holds a few of them in memory.
  std::vector<SearchCandidate> best;
  std::string text;
  std::string lowered;
  std::size_t order = 0;
  for (const auto& path : content_files(roots, options.exclude_path)) {
    // The place is taken before reading, so unreadable files still use up a position; ties go to
    // the earlier place.
    const std::size_t place = order++;
    if (!read_article_text(path, ARTICLE_MAX_READ_CHARS, text)) continue;
    auto heading = article_heading(text);
    // Without a heading the file's stem becomes the title.
    std::string title = heading ? std::move(*heading) : path.stem().string();
    std::string title_lower = text::ascii_lower(title);
    std::string_view hay = text;
    // Lowering is done only when some token has an ASCII letter; `lowered`, like `text`, is one
    // buffer reused from file to file.
    if (prepared.needs_lower_case) {
      lowered.assign(text);
      ascii_lower_in_place(lowered);
      hay = lowered;
    }
    const double score = score_prepared(prepared, title_lower, hay);
    if (score < min_score) continue;

    SearchCandidate candidate{score, place, path, std::move(title), {}};
    // Once `limit` candidates are kept, a new one replaces the lowest-ranked only when it ranks
    // strictly before it, so a tie keeps the earlier file.
    if (best.size() >= limit) {
      auto worst = std::min_element(best.begin(), best.end(), [](const auto& a, const auto& b) {
        return ranks_before(b, a);
      });
      if (!ranks_before(candidate, *worst)) continue;
      best.erase(worst);
    }
    // The text is copied only here, for kept candidates, because `text` is overwritten by the next
    // file.
    candidate.text = text;
    best.push_back(std::move(candidate));
  }
  std::sort(best.begin(), best.end(), ranks_before);

  std::vector<ArticleSearchResult> results;
  results.reserve(best.size());
  for (const auto& candidate : best)
    results.push_back(make_result(candidate, prepared.tokens, options));
  return results;
}

std::vector<ArticleSearchResult>
merge_article_results(const std::vector<std::vector<ArticleSearchResult>>& groups,
                      std::optional<int> limit) {
  const auto cap = static_cast<std::size_t>(clamp_limit(limit, max_local_article_references()));
  std::vector<ArticleSearchResult> merged;
  std::unordered_map<std::string, std::size_t> index_of;
  for (const auto& group : groups) {
    for (const auto& hit : group) {
      // Results are keyed by path, or by trimmed title when the path is empty; those with neither
      // are dropped.
      std::string key = hit.path.empty() ? text::strip(hit.title) : hit.path;
      if (key.empty()) continue;
      const auto [it, fresh] = index_of.emplace(std::move(key), merged.size());
      if (fresh)
        merged.push_back(hit);
      else if (hit.similarity > merged[it->second].similarity)
        merged[it->second] = hit; // keeps the place of the key's first appearance
    }
  }
  // The stable sort keeps first-appearance order among equal similarities before the list is cut
  // to the cap.
  std::stable_sort(merged.begin(), merged.end(),
                   [](const auto& a, const auto& b) { return a.similarity > b.similarity; });
  if (merged.size() > cap) merged.resize(cap);
  return merged;
}

std::string format_my_article_search_payload(std::string_view query,
                                             const std::vector<ArticleSearchResult>& results) {
  Json payload = Json::object();
  payload["query"] = std::string(query);
  payload["results"] = Json::array();
  // An empty list carries the no-match message instead of results.
  if (results.empty()) {
    payload["message"] = std::string(NO_SIMILAR_ARTICLE_MESSAGE);
    return json_file::dump(payload, -1);
  }
  for (const auto& result : results)
    payload["results"].push_back(result.to_json());
  return json_file::dump(payload, 2);
}

Json article_result_to_reference(const ArticleSearchResult& result, std::string_view query) {
  std::vector<std::string> parts;
  // Each labelled block is added only when it has content, and the blocks are joined by blank
  // lines; the snippet is the summary, or else the first key point.
  if (!result.summary.empty()) parts.push_back("摘要：" + result.summary);
  if (!result.key_points.empty()) {
    std::string block = "要点：";
    for (const auto& point : result.key_points)
      block += "\n- " + point;
    parts.push_back(std::move(block));
  }
  if (!result.quotes.empty()) {
    std::string block = "可引用原句：";
    for (const auto& quote : result.quotes)
      block += "\n- " + quote;
    parts.push_back(std::move(block));
  }
  if (!result.path.empty()) parts.push_back("来源：" + result.path);
  if (!result.date.empty()) parts.push_back("日期：" + result.date);

  std::string snippet = result.summary;
  if (snippet.empty() && !result.key_points.empty()) snippet = result.key_points.front();

  Json reference = Json::object();
  reference["source"] = std::string(LOCAL_ARTICLE_SOURCE);
  reference["query"] = text::strip(query);
  reference["title"] = result.title;
  // A local result has no URL, and low_confidence is always false for it.
  reference["url"] = "";
  reference["snippet"] = snippet;
  reference["content"] = text::join(parts, "\n\n");
  reference["score"] = result.similarity;
  reference["low_confidence"] = false;
  return reference;
}

std::string run_my_article_search(const ArticleSearchOptions& options) {
  // The payload echoes the query as given, while search_articles trims it before tokenising.
  return format_my_article_search_payload(options.query, search_articles(options));
}

} // namespace tellvane::authoring
