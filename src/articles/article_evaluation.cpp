/*
 * Judges a draft article and returns a JSON quality report. evaluate_article normalizes escapes,
 * parses the draft into title, hook and body, and splits the body into headings, image
 * placeholders and prose blocks. It runs the phrase and pattern detectors from signals over the
 * body with quotations removed, and compares the hook with the opening and the Meta core viewpoint
 * with the source's judgements by character bigrams. Each rule that fires adds a finding and
 * subtracts its penalty from 100. A draft passes only when the score reaches MIN_PASS_SCORE and no
 * finding satisfies needs_repair, the same test build_repair_brief uses to choose what to fix.
 */
#include "articles/article_evaluation.h"

#include "articles/article_style_signals.h"
#include "authoring/parse_topic.h"
#include "support/regex.h"
#include "support/text.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <set>

namespace tellvane::articles {

namespace {

using signals::phrase_hits;
using namespace std::string_view_literals;

// needs_repair treats findings with these codes as blocking even when they are only warnings.
// Every warning code that evaluate_article emits is in this list, so new_numbers, the only info
// finding, is the only finding that leaves a draft passable.
constexpr std::array STYLE_CODES = {"body_long"sv,
                                    "body_short"sv,
                                    "generic_cta"sv,
                                    "dash_density"sv,
                                    "title_length"sv,
                                    "didactic_tone"sv,
                                    "heading_count"sv,
                                    "repeated_hook"sv,
                                    "excessive_bold"sv,
                                    "slogan_density"sv,
                                    "analysis_jargon"sv,
                                    "audit_memo_tone"sv,
                                    "cliche_headings"sv,
                                    "dramatic_reveal"sv,
                                    "filler_language"sv,
                                    "formulaic_title"sv,
                                    "generic_opening"sv,
                                    "pseudo_headings"sv,
                                    "dialogue_residue"sv,
                                    "metric_semantics"sv,
                                    "editorial_outline"sv,
                                    "formulaic_outlook"sv,
                                    "vague_attribution"sv,
                                    "conditional_shells"sv,
                                    "author_voice_erased"sv,
                                    "collaborative_voice"sv,
                                    "core_viewpoint_drift"sv,
                                    "short_sentence_drama"sv,
                                    "summary_tail_density"sv,
                                    "formulaic_transitions"sv,
                                    "fragmented_paragraphs"sv,
                                    "inflationary_language"sv,
                                    "second_person_density"sv};

// The ASCII full stop is not a stop, so decimals such as 3.5 do not split a sentence.
constexpr std::u32string_view SENTENCE_STOPS = U"。？！!?";

bool starts_with_any(std::string_view text, signals::PhraseList phrases) {
  return std::any_of(phrases.begin(), phrases.end(),
                     [text](std::string_view p) { return text.starts_with(p); });
}

bool contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

// Pieces of text, each ending after a sentence stop (the last one may have none).
std::vector<std::string> split_sentences(std::string_view text) {
  std::vector<std::string> pieces;
  std::string current;
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t cp = text::next_code_point(text, pos);
    text::append_utf8(current, cp);
    if (SENTENCE_STOPS.find(cp) != std::u32string_view::npos) {
      pieces.push_back(std::move(current));
      current.clear();
    }
  }
  if (!current.empty()) pieces.push_back(std::move(current));
  return pieces;
}

// N separator matches give N + 1 parts, including empty parts at either end. Callers strip the
// parts and drop the blank ones.
std::vector<std::string> split_at(std::string_view text, const Regex& separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (const RegexMatch& m : separator.find_all(text)) {
    parts.emplace_back(text.substr(start, m.begin - start));
    start = m.end;
  }
  parts.emplace_back(text.substr(start));
  return parts;
}

std::string remove_html_tags(std::string_view text) {
  static const Regex tag(R"(<[^>]+>)");
  return tag.replace(text, "");
}

// Only letters, digits and CJK survive: what two texts share once punctuation and Markdown marks
// are set aside.
std::u32string compact(std::string_view text) {
  // Underscore is removed explicitly because \w matches it.
  static const Regex non_word(R"([^\w]|_)");
  return text::to_u32(non_word.replace(text, ""));
}

// Pairs of adjacent code points are collected in a set, so repeated pairs count once: "abca" gives
// {ab, bc, ca}.
std::set<std::u32string> bigrams(const std::u32string& s) {
  std::set<std::u32string> out;
  for (std::size_t i = 0; i + 1 < s.size(); ++i)
    out.insert(s.substr(i, 2));
  return out;
}

// The result is the share of a's distinct bigrams also found in b. Either side under 24 compact
// code points gives 0. For example, a hook with 30 distinct bigrams, 12 of them in the opening,
// scores 0.4, which reaches the 0.34 repetition threshold.
double bigram_recall(std::string_view a, std::string_view b) {
  const std::u32string ca = compact(a), cb = compact(b);
  if (ca.size() < 24 || cb.size() < 24) return 0;
  const auto ga = bigrams(ca), gb = bigrams(cb);
  if (ga.empty()) return 0;
  const auto shared =
      std::count_if(ga.begin(), ga.end(), [&](const auto& g) { return gb.count(g); });
  return static_cast<double>(shared) / static_cast<double>(ga.size());
}

// Dividing by the smaller set lets a short viewpoint that lies entirely inside a long judgement
// score 1. Each side needs at least 8 compact code points, so neither set is empty.
double bigram_overlap(std::string_view a, std::string_view b) {
  const std::u32string ca = compact(a), cb = compact(b);
  if (ca.size() < 8 || cb.size() < 8) return 0;
  const auto ga = bigrams(ca), gb = bigrams(cb);
  const auto shared =
      std::count_if(ga.begin(), ga.end(), [&](const auto& g) { return gb.count(g); });
  return static_cast<double>(shared) / static_cast<double>(std::min(ga.size(), gb.size()));
}

// Rounds to three decimals for the report, so 0.33349 becomes 0.333.
double round3(double value) {
  return std::nearbyint(value * 1000.0) / 1000.0;
}

Json string_list(const std::vector<std::string>& items) {
  Json list = Json::array();
  for (const auto& item : items)
    list.push_back(item);
  return list;
}

std::vector<std::string> first(const std::vector<std::string>& items, std::size_t n) {
  return {items.begin(), items.begin() + static_cast<std::ptrdiff_t>(std::min(n, items.size()))};
}

// Items are joined with the Chinese enumeration comma. The default n keeps every item.
std::string joined(const std::vector<std::string>& items, std::size_t n = SIZE_MAX) {
  return text::join(first(items, n), "、");
}

std::string number_list(const std::vector<long long>& numbers) {
  std::string out = "[";
  for (std::size_t i = 0; i < numbers.size(); ++i)
    out += (i ? ", " : "") + std::to_string(numbers[i]);
  return out + "]";
}

// full_match requires the whole string to be one bold span of 2 to 40 non-newline characters, so a
// block spanning several lines never matches.
bool is_whole_bold_line(std::string_view line) {
  static const Regex bold_line(R"(\h*\*\*[^\n]{2,40}\*\*\h*)");
  return bold_line.full_match(line).has_value();
}

// Blocks of the body between blank lines that hold prose: no headings, image placeholders,
// pictures or bold one-liners.
std::vector<std::string> prose_blocks(std::string_view body) {
  // Blocks are split at blank lines, including lines that hold only whitespace. HTML tags are
  // removed after the skip checks, and a block made only of tags is dropped.
  static const Regex blank_line(R"(\n\s*\n)");
  std::vector<std::string> blocks;
  for (const std::string& raw : split_at(body, blank_line)) {
    const std::string block = text::strip(raw);
    if (block.empty()) continue;
    if (block.starts_with("#") || block.starts_with("[配图") || block.starts_with("【配图") ||
        block.starts_with("![") || is_whole_bold_line(block))
      continue;
    std::string prose = text::strip(remove_html_tags(block));
    if (!prose.empty()) blocks.push_back(std::move(prose));
  }
  return blocks;
}

// For an even count, the two middle values are averaged and nearbyint rounds half to even: 10 and
// 13 give 12, while 10 and 11 give 10.
int median_half_even(std::vector<int> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  if (values.size() % 2) return values[mid];
  return static_cast<int>(std::nearbyint((values[mid - 1] + values[mid]) / 2.0));
}

std::string first_sentence(std::string_view block) {
  const auto sentences = split_sentences(block);
  return sentences.empty() ? std::string() : text::strip(sentences.front());
}

// Only the first sentence of each block is tested. It counts when it begins with a listed opener,
// or when it is at most 42 code points long and contains one of the announcement phrases. Excerpts
// are cut to 80 code points.
std::vector<std::string> outline_openers(const std::vector<std::string>& blocks) {
  static const Regex announced(R"(是第[一二三四五个]|同样失真|集中到来|突然发生|被误解的方向)");
  std::vector<std::string> found;
  for (const auto& block : blocks) {
    const std::string sentence = first_sentence(block);
    if (starts_with_any(sentence, signals::outline_openers()) ||
        (text::cp_length(sentence) <= 42 && announced.search(sentence)))
      found.push_back(text::cp_cut(sentence, 80));
  }
  return found;
}

// Only blocks with at least two non-blank sentences are checked. The last sentence loses
// surrounding whitespace and stop marks and is then tested for a listed opener or, with match_at,
// the 真正…是/在于 pattern.
std::vector<std::string> summary_tails(const std::vector<std::string>& blocks) {
  static constexpr std::array TAIL_OPENERS = {
      "这意味着"sv, "这说明"sv, "这表明"sv, "这也解释了"sv, "这正是"sv, "由此可见"sv,
      "可见"sv,     "因此"sv,   "所以"sv,   "归根结底"sv,   "说到底"sv, "本质上"sv};
  static const Regex true_essence(R"(真正[^，。？！]{0,16}?(?:是|在于))");
  std::vector<std::string> found;
  for (const auto& block : blocks) {
    std::vector<std::string> sentences;
    for (const auto& s : split_sentences(block))
      if (!text::is_blank(s)) sentences.push_back(s);
    if (sentences.size() < 2) continue;
    const std::string last = text::strip_chars(sentences.back(), U" \t\r\n\u3000。？！!?");
    if (starts_with_any(last, TAIL_OPENERS) || true_essence.match_at(last))
      found.push_back(text::cp_cut(last, 80));
  }
  return found;
}

// A run is at least 4 consecutive sentences of plain length 2 to 14 within one block. Any other
// length ends the run, and runs never cross blocks. Only the first 5 sentences of a run are
// reported.
std::vector<std::string> short_sentence_runs(const std::vector<std::string>& blocks) {
  std::vector<std::string> runs;
  for (const auto& block : blocks) {
    std::vector<std::string> run;
    const auto close_run = [&] {
      if (run.size() >= 4) runs.push_back(text::join(first(run, 5), "。"));
      run.clear();
    };
    for (const auto& raw : split_sentences(block)) {
      const std::string piece = text::strip_chars(raw, U" \t\r\n\u3000。？！!?；;");
      if (piece.empty()) continue;
      const int length = plain_length(piece);
      if (length >= 2 && length <= 14)
        run.push_back(piece);
      else
        close_run();
    }
    close_run();
  }
  return runs;
}

// A title is formulaic when it has two number claims plus a comma question, or a contrast question
// anywhere. In "3年亏损10亿，这家公司为什么还扩张", "3年" and "10亿" are two claims, and "，这家公司为什么" is the comma
// question.
bool formulaic_title(std::string_view title) {
  static const Regex number_claim(
      R"([近约超]?(?:百万|千万|上亿|过亿)|[0-9]+(?:\.[0-9]+)?(?:万|亿|%|元|年|人)?)");
  static const Regex comma_question(R"([，,][^\n]{2,24}?(?:为何|为什么|如何))");
  static const Regex contrast_question(
      R"([却但][^\n]{0,18}?[，,][^\n]{2,18}?(?:为何|为什么|怎么|卡在哪|发生了什么))");
  if (number_claim.find_all(title).size() >= 2 && comma_question.search(title)) return true;
  return contrast_question.search(title).has_value();
}

// Numbers are compared as strings, so "3.5%" and "3.5" are different entries.
std::set<std::string> numbers_in(std::string_view text) {
  static const Regex number(R"([0-9]+(?:\.[0-9]+)?%?)");
  std::set<std::string> out;
  for (const RegexMatch& m : number.find_all(text))
    out.insert(m.group(0));
  return out;
}

// The score starts at 100 and each add subtracts its penalty. It can fall below zero, and
// evaluate_article clamps it at 0.
struct Report {
  std::vector<Json> findings;
  int score = 100;

  void add(std::string_view code, std::string_view severity, int penalty, std::string message) {
    findings.push_back({{"code", code}, {"severity", severity}, {"message", std::move(message)}});
    score -= penalty;
  }
};

// The message says "达到" when the body is short and "控制在" when it is long. For example, a standard
// body of 900 reads "标准稿正文约 900 字，应达到 1200-1800 字".
std::string tier_message(const ArticleLengthProfile& tier, int body_len) {
  return tier.label + "正文约 " + std::to_string(body_len) + " 字，应" +
         std::string(body_len < tier.min_chars ? "达到 " : "控制在 ") +
         std::to_string(tier.min_chars) + "-" + std::to_string(tier.max_chars) + " 字";
}

} // namespace

Json ArticleLengthProfile::to_json() const {
  return {{"key", key},
          {"label", label},
          {"min_chars", min_chars},
          {"max_chars", max_chars},
          {"min_facts", min_facts},
          {"max_facts", max_facts}};
}

// These are function-local statics, so the returned references stay valid for the whole program.
const ArticleLengthProfile& standard_length_profile() {
  static const ArticleLengthProfile profile{"standard", "标准稿", 1200, 1800, 4, 6};
  return profile;
}

const ArticleLengthProfile& deep_length_profile() {
  static const ArticleLengthProfile profile{"deep", "深度稿", 1800, 2600, 6, 10};
  return profile;
}

// Bracketed spans are removed first, so [配图1] and the text of Markdown links are not counted. Then
// every code point that is neither whitespace nor one of #*_>`- is counted. For example, "## 标题
// [配图1]" counts 2.
int plain_length(std::string_view markdown) {
  static const Regex bracketed(R"(\[[^\]]*\])");
  const std::string rest = bracketed.replace(markdown, "");
  int count = 0;
  for (std::size_t pos = 0; pos < rest.size();) {
    const char32_t cp = text::next_code_point(rest, pos);
    if (!text::is_space(cp) && std::u32string_view(U"#*_>`-").find(cp) == std::u32string_view::npos)
      ++count;
  }
  return count;
}

// Only lines that start with "-" once trimmed are read. The label must be followed, after optional
// spaces, by an ASCII or full-width colon. The first matching label ends the search for that line,
// and empty or repeated values are dropped with the first-seen order kept. For example, "- 核心观点：A"
// yields "A".
std::vector<std::string> labelled_values(std::string_view text,
                                         const std::vector<std::string_view>& labels) {
  std::vector<std::string> values;
  for (const std::string& line : text::split_lines(text)) {
    const std::string stripped = text::strip(line);
    if (!stripped.starts_with("-")) continue;
    const std::string rest = text::lstrip(std::string_view(stripped).substr(1));
    for (const std::string_view label : labels) {
      if (!rest.starts_with(label)) continue;
      const std::string after = text::lstrip(std::string_view(rest).substr(label.size()));
      std::string_view value;
      if (after.starts_with(":"))
        value = std::string_view(after).substr(1);
      else if (after.starts_with("："))
        value = std::string_view(after).substr("："sv.size());
      else
        continue;
      std::string clean = text::strip(value);
      if (!clean.empty() && std::find(values.begin(), values.end(), clean) == values.end())
        values.push_back(std::move(clean));
      break;
    }
  }
  return values;
}

// Blank notes never expect a voice. Otherwise any marker found as a substring is enough.
bool author_voice_expected(std::string_view author_notes) {
  if (text::is_blank(author_notes)) return false;
  const auto markers = signals::author_voice_markers();
  return std::any_of(markers.begin(), markers.end(),
                     [author_notes](std::string_view m) { return contains(author_notes, m); });
}

bool is_style_code(std::string_view code) {
  return std::find(STYLE_CODES.begin(), STYLE_CODES.end(), code) != STYLE_CODES.end();
}

bool needs_repair(const Json& finding) {
  const std::string severity = finding.value("severity", "");
  return severity == "error" || is_style_code(finding.value("code", ""));
}

Json evaluate_article(const EvaluationInput& input) {
  // Escapes are normalized first, so the parser, labelled_values and the scans all read the same
  // text.
  const std::string draft = authoring::normalize_content_md_escapes(input.draft);
  const authoring::TopicData topic = authoring::parse_topic_text(draft, false, "");
  // A non-blank publish title is preferred over the # title.
  const std::string title =
      text::strip(text::is_blank(topic.publish_title) ? topic.title : topic.publish_title);
  const std::string body = text::strip(topic.article_body);
  const std::string& hook = topic.hook;
  const int body_len = plain_length(body);

  // An explicit profile wins. Otherwise the draft's own 篇幅档位 line selects the deep tier when it
  // contains 深度, and any other value or no line gives the standard tier.
  ArticleLengthProfile tier = standard_length_profile();
  if (input.length_profile) {
    tier = *input.length_profile;
  } else {
    const auto declared = labelled_values(draft, {"篇幅档位"});
    if (!declared.empty() && contains(declared.front(), "深度")) tier = deep_length_profile();
  }

  const std::vector<std::string> body_lines = text::split_lines(body);
  // A placeholder must be alone on its line, in [] or 【】 with optional spaces. The limit of 9
  // digits keeps stoll inside long long.
  static const Regex heading_line(R"(###\s+(\S[^\n]*))");
  static const Regex placeholder_line(R"(\h*[\[【]\h*配图\h*([0-9]{1,9})\h*[\]】]\h*)");
  static const Regex bold_line(R"(\h*\*\*([^\n]{2,40})\*\*\h*)");
  static const Regex role_label(R"(\h*【([^】\n]{1,12})】)");
  std::vector<std::string> headings, pseudo_headings;
  std::vector<long long> placeholders;
  bool dialogue_residue = false;
  for (const std::string& line : body_lines) {
    if (auto m = heading_line.match_at(line)) headings.push_back(text::strip(m->group(1)));
    if (auto m = placeholder_line.full_match(line)) placeholders.push_back(std::stoll(m->group(1)));
    // Bold one-liners count as pseudo headings, with the same 2 to 40 limit that prose_blocks uses
    // to skip them.
    if (bold_line.full_match(line)) pseudo_headings.push_back(text::strip(line));
    // A 【配图N】 placeholder has the shape of a role label but is the image's place, not
    // residue of the video's dialogue.
    if (auto m = role_label.match_at(line); m && !m->group(1).starts_with("配图"))
      dialogue_residue = true;
  }

  // The opening is the first prose block cut to 140 code points. The hook-recall window joins the
  // first three blocks and cuts them to 420.
  const std::vector<std::string> blocks = prose_blocks(body);
  const std::string opening = blocks.empty() ? std::string() : text::cp_cut(blocks.front(), 140);
  std::string window_source;
  for (std::size_t i = 0; i < blocks.size() && i < 3; ++i)
    window_source += blocks[i];
  const std::string opening_window = text::cp_cut(window_source, 420);

  // Recall is always computed and reported, but only flags repetition when the check is on.
  // Repetition is also flagged when the compact opening begins with the hook's first 24 compact
  // code points.
  const double hook_recall = bigram_recall(hook, opening_window);
  bool hook_repeated = false;
  if (input.check_hook_repetition) {
    const std::u32string compact_hook = compact(hook), compact_opening = compact(opening);
    hook_repeated = (compact_hook.size() >= 24 && compact_opening.size() >= 24 &&
                     compact_opening.starts_with(compact_hook.substr(0, 24))) ||
                    hook_recall >= 0.34;
  }

  static const Regex quotation(R"([“"][^”"\n]{0,180}[”"])");
  // Quotations of up to 180 characters are removed before the style scans, so quoted wording does
  // not trigger style rules. Dash and person counts also use this text. Bold and CTA counts use
  // the full body.
  const std::string scan = remove_html_tags(quotation.replace(body, ""));

  const auto cliches = phrase_hits(scan, signals::editorial_cliches());
  const auto didactic = phrase_hits(scan, signals::didactic_phrases());
  const auto jargon = phrase_hits(scan, signals::analysis_jargon());
  const auto conditionals = signals::pattern_hits(scan, signals::conditional_shells());
  const auto reveals = phrase_hits(scan, signals::dramatic_reveals());
  const auto collaborative = phrase_hits(scan, signals::collaborative_voice());
  const auto audit = phrase_hits(scan, signals::audit_memo_phrases());
  const auto inflationary = phrase_hits(scan, signals::inflationary_phrases());
  const auto vague = phrase_hits(scan, signals::vague_attributions());
  const auto fillers = phrase_hits(scan, signals::filler_phrases());
  const auto outlooks = phrase_hits(scan, signals::formulaic_outlooks());
  const auto slogans = signals::pattern_hits(scan, signals::sentence_patterns());

  std::vector<int> paragraph_lengths;
  for (const auto& block : blocks)
    paragraph_lengths.push_back(plain_length(block));
  const int paragraph_median = median_half_even(paragraph_lengths);
  const int paragraph_count = static_cast<int>(blocks.size());

  // Markers are halved with integer division, so 5 "**" markers count as 2.
  const int bold_count = static_cast<int>(signals::count_occurrences(body, "**") / 2);
  const auto ctas = signals::phrases_present(body, signals::generic_ctas());

  static const Regex second_person(R"(你们|你)");
  // A 我 after 你, 他, 她 or 它, or before 们, is not counted. Because scan excludes quotations, a
  // first-person line inside quotes does not satisfy the author-voice check.
  static const Regex first_person(R"((?<![你他她它])我(?!们))");
  const int second_person_count = static_cast<int>(second_person.find_all(scan).size());
  const int first_person_count = static_cast<int>(first_person.find_all(scan).size());
  const bool voice_expected = author_voice_expected(input.author_notes);

  const auto openers = outline_openers(blocks);
  const auto tails = summary_tails(blocks);
  const auto runs = short_sentence_runs(blocks);

  // A doubled em dash is tried first and counts as one match. The title and hook test looks for
  // any single em or en dash.
  static const Regex dash(R"(——|—|–)");
  const int dash_count = static_cast<int>(dash.find_all(scan).size());
  const auto has_dash = [](std::string_view s) { return contains(s, "—") || contains(s, "–"); };
  const bool dash_in_title_or_hook = has_dash(title) || has_dash(hook);

  const auto source_judgements =
      labelled_values(input.source_content, {"核心观点", "核心商业主线"});
  const auto draft_viewpoints = labelled_values(draft, {"核心观点"});
  const std::string draft_viewpoint = draft_viewpoints.empty() ? "" : draft_viewpoints.front();
  std::optional<double> viewpoint_overlap;
  // The overlap stays empty, and is null in the report, when either the draft viewpoint or the
  // source judgements are missing, and then no drift finding is possible.
  if (!draft_viewpoint.empty() && !source_judgements.empty()) {
    double best = 0;
    for (const auto& judgement : source_judgements)
      best = std::max(best, bigram_overlap(draft_viewpoint, judgement));
    viewpoint_overlap = best;
  }

  std::vector<std::string> metric_hits;
  static const Regex revenue_share(R"((?:收入|营收)[^。；;\n]{0,24}(?:占比|贡献))");
  static const Regex per_hundred(R"((?:每赚|每挣)\h*100元?[^。？！\n]{0,35}(?:来自|贡献))");
  // The per-hundred phrasing is flagged only when the source itself speaks of revenue share.
  if (revenue_share.search(input.source_content))
    for (const RegexMatch& m : per_hundred.find_all(scan))
      metric_hits.push_back(m.group(0));

  const bool title_is_formulaic = formulaic_title(title);

  const std::set<std::string> source_numbers = numbers_in(input.source_content);
  std::vector<std::string> new_numbers;
  // These are numbers in the title or body that do not appear as the same string in the source.
  // They only produce the info finding, with no penalty.
  for (const auto& n : numbers_in(title + "\n" + body))
    if (!source_numbers.count(n)) new_numbers.push_back(n);

  const auto cliche_headings = [&] {
    std::vector<std::string> found;
    for (const auto& heading : headings) {
      const auto words = signals::cliche_heading_words();
      if (std::any_of(words.begin(), words.end(),
                      [&](std::string_view w) { return contains(heading, w); }))
        found.push_back(heading);
    }
    return found;
  }();

  // Rules, in the order the findings are listed.
  Report r;
  // The length is counted in code points, and the 14 to 26 range matches the one the system prompt
  // asks for.
  const int title_len = static_cast<int>(text::cp_length(title));
  if (title.empty())
    r.add("missing_title", "error", 30, "缺少公众号标题");
  else if (title_len < 14 || title_len > 26)
    r.add("title_length", "warning", 10,
          "标题长度为 " + std::to_string(title_len) + "，应控制在 14-26 字");
  if (std::any_of(signals::low_quality_title_words().begin(),
                  signals::low_quality_title_words().end(),
                  [&](std::string_view w) { return contains(title, w); }))
    r.add("clickbait_title", "error", 20, "标题包含低质标题党词");
  if (title_is_formulaic)
    r.add("formulaic_title", "warning", 8,
          "标题使用了数字/反差/因果问句的信息流公式；请只保留一个真实问题");
  // Drift is judged only when an overlap exists, with a threshold of 0.16.
  if (draft_viewpoint.empty())
    r.add("missing_core_viewpoint", "error", 20, "Meta 缺少核心观点，无法核对是否保留原稿判断");
  else if (viewpoint_overlap && *viewpoint_overlap < 0.16)
    r.add("core_viewpoint_drift", "warning", 15,
          "输出核心观点与原稿中心判断重合过低，可能换了观点；请回到原稿因果链与限定条件");
  // An empty body fires missing_body and also body_short, because its length 0 is below every tier
  // minimum, for 48 points in all.
  if (body.empty()) r.add("missing_body", "error", 40, "缺少 ## 正文");
  if (body_len < tier.min_chars)
    r.add("body_short", "warning", 8,
          tier_message(tier, body_len) +
              "；请从原稿补回未展开的因果、动作、数字语境或必要限定，不能用空话凑字");
  else if (body_len > tier.max_chars)
    r.add("body_long", "warning", 6, tier_message(tier, body_len));
  // Only the upper bound is enforced. Too few headings raise no finding.
  if (headings.size() > 8)
    r.add("heading_count", "warning", 6,
          "小标题共 " + std::to_string(headings.size()) +
              " 个，偏多易碎，建议按话题转折控制在 8 个以内");
  // Placeholders must be exactly 1..N in order. [1,3,2], a repeated [1,1,2], a gap, or any
  // placeholder when N is 0 all fail.
  std::vector<long long> expected_placeholders;
  for (int i = 1; i <= input.expected_image_count; ++i)
    expected_placeholders.push_back(i);
  if (placeholders != expected_placeholders)
    r.add("image_mapping", "error", 30,
          "配图占位为 " + number_list(placeholders) + "，应严格为 " +
              number_list(expected_placeholders));
  if (starts_with_any(opening, signals::generic_openings()))
    r.add("generic_opening", "warning", 10, "导语使用了空泛开场");
  if (hook_repeated)
    r.add("repeated_hook", "warning", 12, "正文开头机械复述了头图下方的 Meta 钩子");
  if (dialogue_residue) r.add("dialogue_residue", "warning", 8, "正文仍残留视频角色标签");
  if (const auto cross = signals::phrases_present(draft, signals::cross_channel_texts());
      !cross.empty())
    r.add("cross_channel", "error", 30, "出现跨频道固定文案：" + joined(cross));
  // The penalty grows with the number of hits and is capped: 2 hits cost 8, 4 cost 12, and 7 or
  // more cost 18.
  if (const int n = static_cast<int>(cliches.size()); n >= 2)
    r.add("formulaic_transitions", "warning", std::min(18, 8 + 2 * (n - 2)),
          "模板化过渡偏多，请改成有信息增量的自然衔接：" + joined(cliches));
  if (const int n = static_cast<int>(didactic.size()); n >= 2)
    r.add("didactic_tone", "warning", std::min(12, 6 + 2 * (n - 2)),
          "讲义动作和伪口语偏多，请删除提示读者如何阅读的口吻：" + joined(didactic, 8));
  // The rule fires on five hits in total or four distinct phrases.
  if (jargon.size() >= 5 || std::set<std::string>(jargon.begin(), jargon.end()).size() >= 4)
    r.add("analysis_jargon", "warning", 8,
          "抽象分析词堆叠，请换回具体动作、事实或后果：" + joined(jargon, 10));
  if (const int n = static_cast<int>(conditionals.size()); n >= 3)
    r.add("conditional_shells", "warning", std::min(12, 6 + 2 * (n - 3)),
          "条件句壳重复，请按事实关系直接叙述：" + joined(conditionals, 8));
  if (!reveals.empty())
    r.add("dramatic_reveal", "warning", 6, "存在替读者宣布真相的戏剧化修辞：" + joined(reveals, 6));
  if (!collaborative.empty())
    r.add("collaborative_voice", "warning", 10,
          "正文残留模型协作口吻：" + joined(collaborative, 6));
  if (const int n = static_cast<int>(inflationary.size()); n >= 2)
    r.add("inflationary_language", "warning", std::min(12, 6 + n),
          "意义拔高或宣传腔扎堆，请改回可核实的事实：" + joined(inflationary, 8));
  if (vague.size() >= 2)
    r.add("vague_attribution", "warning", 8,
          "模糊权威归因重复出现；请写明输入已有的具体来源，或直接删除：" + joined(vague, 8));
  if (fillers.size() >= 2)
    r.add("filler_language", "warning", 6,
          "存在不增加信息的填充句，请直接写动作或事实：" + joined(fillers, 8));
  if (!outlooks.empty())
    r.add("formulaic_outlook", "warning", 8,
          "出现模板化展望或正能量收尾，请停在具体计划、后果或未决问题：" + joined(outlooks, 6));
  // The rule fires on two or more dashes, or on any dash in the title or hook. The penalty is 6 +
  // 2·max(0, count − 2) capped at 12, so 2 dashes cost 6 and 5 cost 12.
  if (dash_count > 1 || dash_in_title_or_hook)
    r.add("dash_density", "warning", std::min(12, 6 + 2 * std::max(0, dash_count - 2)),
          "破折号共 " + std::to_string(dash_count) + " 处" +
              (dash_in_title_or_hook ? "，且标题或钩子也在使用" : "") +
              "；请用句号、逗号或冒号还原自然语气");
  if (!runs.empty())
    r.add("short_sentence_drama", "warning", 8,
          "连续极短句在制造戏剧感，请合并成有自然起伏的完整表达：" + joined(runs, 3));
  if (!metric_hits.empty())
    r.add("metric_semantics", "warning", 15,
          "源稿写的是收入/营收占比，不能改成“每赚100元”的利润口径：" + joined(metric_hits, 4));
  if (const int n = static_cast<int>(audit.size()); n >= 8)
    r.add("audit_memo_tone", "warning", std::min(16, 10 + (n - 8)),
          "核查报告词汇反复出现，请把证据限制集中交代一次，正文回到人物和事情：" +
              joined(audit, 10));
  // This needs at least 4 openers that are also 40% of the prose blocks: 10 blocks need 4, and 20
  // blocks need 8.
  if (openers.size() >= 4 && openers.size() >= 0.4 * paragraph_count)
    r.add("editorial_outline", "warning", 12,
          "有 " + std::to_string(openers.size()) +
              " 段先宣布本段结论，整篇像提纲扩写；请改从时间、动作、原话或作者疑问进入");
  if (voice_expected && first_person_count == 0)
    r.add("author_voice_erased", "warning", 15,
          "作者笔记包含明确的第一人称判断，但正文被全部改成了中性媒体口吻");
  if (second_person_count > 2)
    r.add("second_person_density", "warning", 6,
          "正文使用二人称 " + std::to_string(second_person_count) +
              " 次，信息类文章不宜持续指导读者");
  // The rule fires on three hits or two distinct patterns. The penalty is 8 + 2·max(0, n − 3)
  // capped at 16.
  if (const int n = static_cast<int>(slogans.size());
      n >= 3 || std::set<std::string>(slogans.begin(), slogans.end()).size() >= 2)
    r.add("slogan_density", "warning", std::min(16, 8 + 2 * std::max(0, n - 3)),
          "对称判断和总结句偏多，请贴着事实改成朴素叙述：" + joined(slogans, 8));
  if (pseudo_headings.size() > 1)
    r.add("pseudo_headings", "warning", 10,
          "发现 " + std::to_string(pseudo_headings.size()) +
              " 个整段加粗的假小标题，请删除或合并为最多 3 个三级标题");
  // This applies only to bodies of 1000 or more, when there are over 45 blocks, or over 35 blocks
  // with a median below 18.
  if (body_len >= 1000 && (paragraph_count > 45 || (paragraph_count > 35 && paragraph_median < 18)))
    r.add("fragmented_paragraphs", "warning", 10,
          "正文被切成 " + std::to_string(paragraph_count) + " 个自然段（中位数约 " +
              std::to_string(paragraph_median) +
              " 字），分段过碎到一句一段，请把相邻同一信息点合并");
  if (!cliche_headings.empty())
    r.add("cliche_headings", "warning", 8, "小标题带有生成式模板痕迹：" + joined(cliche_headings));
  if (bold_count > 12)
    r.add("excessive_bold", "warning", 8,
          "全文加粗 " + std::to_string(bold_count) + " 处，偏多易显机械，建议只强调每节的关键句");
  if (!ctas.empty()) r.add("generic_cta", "warning", 6, "结尾使用了通用互动话术");
  // This needs at least 4 summary tails that are also 35% of the prose blocks.
  if (tails.size() >= 4 && tails.size() >= 0.35 * paragraph_count)
    r.add("summary_tail_density", "warning", 10,
          "有 " + std::to_string(tails.size()) +
              " 段用抽象判断收尾，容易形成“观点—解释—总结”的段落同构");
  if (!new_numbers.empty())
    r.add("new_numbers", "info", 0,
          "草稿出现原视频未直接包含的数字，请人工留意：" + joined(new_numbers, 12));

  // The score is clamped at 0. blocked applies the same needs_repair test the repair brief uses.
  const int score = std::max(0, r.score);
  const bool blocked = std::any_of(r.findings.begin(), r.findings.end(),
                                   [](const Json& f) { return needs_repair(f); });
  // needs_review in the report is simply the negation of passed.
  const bool passed = score >= MIN_PASS_SCORE && !blocked;

  Json naturalness = {
      {"hook_repeated", hook_repeated},
      {"hook_opening_ngram_recall", round3(hook_recall)},
      {"formulaic_phrases", string_list(cliches)},
      {"didactic_phrases", string_list(didactic)},
      {"analysis_jargon", string_list(jargon)},
      {"conditional_patterns", string_list(conditionals)},
      {"dramatic_reveals", string_list(reveals)},
      {"collaborative_voice", string_list(collaborative)},
      {"audit_memo_phrases", string_list(audit)},
      {"inflationary_phrases", string_list(inflationary)},
      {"vague_attributions", string_list(vague)},
      {"filler_phrases", string_list(fillers)},
      {"formulaic_outlook", string_list(outlooks)},
      {"dash_count", dash_count},
      {"dash_in_title_or_hook", dash_in_title_or_hook},
      {"short_sentence_drama_runs", string_list(runs)},
      {"second_person_count", second_person_count},
      {"first_person_count", first_person_count},
      {"author_voice_expected", voice_expected},
      {"editorial_topic_openers", string_list(openers)},
      {"formulaic_title", title_is_formulaic},
      {"slogan_patterns", string_list(slogans)},
      {"pseudo_headings", string_list(pseudo_headings)},
      {"paragraph_count", paragraph_count},
      {"paragraph_median_length", paragraph_median},
      {"cliche_headings", string_list(cliche_headings)},
      {"bold_count", bold_count},
      {"generic_ctas", string_list(ctas)},
      {"abstract_summary_tails", string_list(tails)},
      {"source_viewpoint_anchors", string_list(source_judgements)},
      {"draft_core_viewpoint", draft_viewpoint},
      {"core_viewpoint_overlap", viewpoint_overlap ? Json(round3(*viewpoint_overlap)) : Json()},
      {"metric_semantics", string_list(metric_hits)},
  };

  Json findings = Json::array();
  for (auto& f : r.findings)
    findings.push_back(std::move(f));
  // image_count reports the expected count, not the number of placeholders found.
  // build_repair_brief builds its image lock from it.
  return {{"version", EVALUATION_VERSION},
          {"score", score},
          {"passed", passed},
          {"needs_review", !passed},
          {"title", title},
          {"body_len", body_len},
          {"length_profile", tier.to_json()},
          {"heading_count", static_cast<int>(headings.size())},
          {"image_count", input.expected_image_count},
          {"naturalness", std::move(naturalness)},
          {"findings", std::move(findings)}};
}

} // namespace tellvane::articles
