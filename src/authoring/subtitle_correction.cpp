#include "authoring/subtitle_correction.h"

#include "support/text.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

namespace tellvane::authoring {

namespace {

// A cue whose characters are found in the script less often than this keeps its words.
constexpr double CUE_AGREEMENT = 0.5;
// Below this over the whole audio, the voice did not read the script.
constexpr double SCRIPT_AGREEMENT = 0.5;

// One comparable unit: a character, or a whole number however it is written.
struct Token {
  std::u32string key;
  std::size_t begin = 0; // bytes in its text
  std::size_t end = 0;
  std::size_t owner = 0; // the cue it was heard in
};

bool is_skipped(char32_t c) {
  if (c < 0x80)
    return !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
  return (c >= 0x80 && c <= 0xBF) || (c >= 0x2000 && c <= 0x206F) ||
         (c >= 0x3000 && c <= 0x303F && c != 0x3007) || (c >= 0xFE30 && c <= 0xFE4F) ||
         (c >= 0xFF00 && c <= 0xFF0F) || (c >= 0xFF1A && c <= 0xFF20) ||
         (c >= 0xFF3B && c <= 0xFF40) || (c >= 0xFF5B && c <= 0xFF65);
}

// Full-width digits and letters read as their ASCII forms; letters compare without case.
char32_t folded(char32_t c) {
  if (c >= 0xFF10 && c <= 0xFF19) c = c - 0xFF10 + '0';
  if (c >= 0xFF21 && c <= 0xFF3A) c = c - 0xFF21 + 'a';
  if (c >= 0xFF41 && c <= 0xFF5A) c = c - 0xFF41 + 'a';
  if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
  return c;
}

std::optional<int> digit_value(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  switch (c) {
  case U'〇':
  case U'零':
    return 0;
  case U'一':
    return 1;
  case U'二':
  case U'两':
    return 2;
  case U'三':
    return 3;
  case U'四':
    return 4;
  case U'五':
    return 5;
  case U'六':
    return 6;
  case U'七':
    return 7;
  case U'八':
    return 8;
  case U'九':
    return 9;
  default:
    return std::nullopt;
  }
}

std::optional<std::uint64_t> unit_value(char32_t c) {
  switch (c) {
  case U'十':
    return 10;
  case U'百':
    return 100;
  case U'千':
    return 1000;
  case U'万':
    return 10000;
  case U'亿':
    return 100000000;
  default:
    return std::nullopt;
  }
}

std::u32string digits_of(std::uint64_t n) {
  std::u32string out;
  do {
    out.insert(out.begin(), static_cast<char32_t>('0' + n % 10));
    n /= 10;
  } while (n > 0);
  return out;
}

// The number a run of digits and numerals stands for: read digit by digit without units
// ("一九六九", "1969"), by place with them ("一千九百六十九", "3万"). Too large a number keeps
// its digits as written.
std::u32string number_key(const std::u32string& run) {
  const bool has_units =
      std::any_of(run.begin(), run.end(), [](char32_t c) { return unit_value(c).has_value(); });
  std::u32string digits;
  if (!has_units) {
    for (char32_t c : run)
      digits += static_cast<char32_t>('0' + *digit_value(c));
    return U"#" + digits;
  }
  constexpr std::uint64_t LIMIT = 1'000'000'000'000'000ULL;
  std::uint64_t total = 0, section = 0, number = 0;
  for (char32_t c : run) {
    if (const auto d = digit_value(c)) {
      number = number * 10 + static_cast<std::uint64_t>(*d);
    } else if (const auto unit = unit_value(c); *unit < 10000) {
      section += std::max<std::uint64_t>(number, 1) * *unit;
      number = 0;
    } else if (*unit == 10000) {
      total += (section + number) * 10000;
      section = number = 0;
    } else {
      total = (total + section + number) * 100000000;
      section = number = 0;
    }
    if (total >= LIMIT || section >= LIMIT || number >= LIMIT) return U"#" + run;
  }
  return U"#" + digits_of(total + section + number);
}

// The comparable units of `text`, appended to `out`, each owned by `owner`.
void tokenize(std::string_view text, std::size_t owner, std::vector<Token>& out) {
  std::size_t pos = 0;
  std::u32string run;
  std::size_t run_begin = 0, run_end = 0;
  auto close_run = [&] {
    if (run.empty()) return;
    out.push_back({number_key(run), run_begin, run_end, owner});
    run.clear();
  };
  while (pos < text.size()) {
    const std::size_t begin = pos;
    const char32_t c = folded(text::next_code_point(text, pos));
    // Ten may lead a number (十三); the larger units only continue one (万物 is no number).
    if (digit_value(c) || (unit_value(c) && (!run.empty() || c == U'十'))) {
      if (run.empty()) run_begin = begin;
      run += c;
      run_end = pos;
      continue;
    }
    close_run();
    if (is_skipped(c)) continue;
    out.push_back({std::u32string(1, c), begin, pos, owner});
  }
  close_run();
}

// For each heard token, the script token it stands for (matched or replaced), if any, found by
// the fewest edits within a band around the diagonal wide enough for the lengths' difference.
struct Alignment {
  std::vector<std::optional<std::size_t>> script_of; // per heard token
  std::vector<bool> same;                            // per heard token: the same as its script one
  std::size_t edits = 0;
};

Alignment align(const std::vector<Token>& heard, const std::vector<Token>& script) {
  const std::size_t n = heard.size(), m = script.size();
  Alignment out{std::vector<std::optional<std::size_t>>(n), std::vector<bool>(n, false), 0};
  if (n == 0 || m == 0) {
    out.edits = n + m;
    return out;
  }
  const std::size_t diff = n > m ? n - m : m - n;
  const std::size_t width = std::min(std::max(n, m), diff + 200);
  auto low = [&](std::size_t i) {
    const std::size_t centre = i * m / n;
    return centre > width ? centre - width : 0;
  };
  auto high = [&](std::size_t i) { return std::min(m, i * m / n + width); };

  enum : std::uint8_t { DIAGONAL, UP, LEFT };
  constexpr std::uint32_t FAR = std::numeric_limits<std::uint32_t>::max() / 2;
  std::vector<std::vector<std::uint8_t>> moves(n + 1);
  std::vector<std::uint32_t> previous(m + 1, FAR), current(m + 1, FAR);
  for (std::size_t j = 0; j <= high(0); ++j) {
    previous[j] = static_cast<std::uint32_t>(j);
    moves[0].push_back(LEFT);
  }
  for (std::size_t i = 1; i <= n; ++i) {
    const std::size_t lo = low(i), hi = high(i), previous_lo = low(i - 1),
                      previous_hi = high(i - 1);
    moves[i].assign(hi - lo + 1, UP);
    std::fill(current.begin(), current.end(), FAR);
    for (std::size_t j = lo; j <= hi; ++j) {
      auto above = [&](std::size_t col) {
        return col >= previous_lo && col <= previous_hi ? previous[col] : FAR;
      };
      std::uint32_t best = above(j) + 1;
      std::uint8_t move = UP;
      if (j > 0) {
        const std::uint32_t diagonal =
            above(j - 1) + (heard[i - 1].key == script[j - 1].key ? 0 : 1);
        if (diagonal <= best) best = diagonal, move = DIAGONAL;
        if (j - 1 >= lo && current[j - 1] + 1 < best) best = current[j - 1] + 1, move = LEFT;
      }
      current[j] = best;
      moves[i][j - lo] = move;
    }
    std::swap(previous, current);
  }
  out.edits = previous[m];

  std::size_t i = n, j = m;
  while (i > 0 || j > 0) {
    const std::uint8_t move = i == 0 ? std::uint8_t{LEFT} : moves[i][j - low(i)];
    if (move == DIAGONAL) {
      out.script_of[i - 1] = j - 1;
      out.same[i - 1] = heard[i - 1].key == script[j - 1].key;
      --i, --j;
    } else if (move == UP) {
      --i;
    } else {
      --j;
    }
  }
  return out;
}

// The script's words from one of its tokens to another; a cue running on into the next line
// joins the two lines as they are spoken, without a break.
std::string script_words(const std::string& script, const Token& first, const Token& last) {
  return text::replace_all(script.substr(first.begin, last.end - first.begin), "\n", "");
}

} // namespace

CorrectionProposal propose_corrections(const std::vector<storage::SubtitleCue>& cues,
                                       const std::vector<std::string>& spoken_lines) {
  CorrectionProposal proposal;
  std::vector<Token> heard;
  for (std::size_t k = 0; k < cues.size(); ++k)
    tokenize(cues[k].text, k, heard);
  const std::string script = text::join(spoken_lines, "\n");
  std::vector<Token> written;
  tokenize(script, 0, written);
  if (heard.empty()) return proposal;

  const Alignment alignment = align(heard, written);
  const auto agreeing =
      static_cast<std::size_t>(std::count(alignment.same.begin(), alignment.same.end(), true));
  proposal.agreement = static_cast<double>(agreeing) / static_cast<double>(heard.size());
  if (proposal.agreement < SCRIPT_AGREEMENT) {
    proposal.refusal = "字幕与文案大部分对不上：配音没有照文案朗读（例如播客服务改写了对话），"
                       "无法按文案校正";
    return proposal;
  }

  // Each cue's first and last heard tokens, and the stretch of script they stand for. Script
  // words the recognition missed between two cues go to the later one.
  std::size_t next_script = 0;
  std::size_t t = 0;
  for (std::size_t k = 0; k < cues.size(); ++k) {
    const std::size_t first = t;
    while (t < heard.size() && heard[t].owner == k)
      ++t;
    const std::size_t count = t - first;
    if (count == 0) continue;
    std::optional<std::size_t> first_script, last_script;
    std::size_t same = 0;
    for (std::size_t h = first; h < t; ++h) {
      if (alignment.script_of[h]) {
        if (!first_script) first_script = alignment.script_of[h];
        last_script = alignment.script_of[h];
      }
      if (alignment.same[h]) ++same;
    }
    if (!last_script || *last_script < next_script) {
      proposal.kept.push_back({k, "文案里找不到这句话"});
      continue;
    }
    // A few words missed between two cues were most likely said at the seam; a longer stretch
    // was not heard at all and would overfill the cue.
    const std::size_t missed = *first_script > next_script ? *first_script - next_script : 0;
    const std::size_t from =
        missed > std::max<std::size_t>(4, count / 2) ? *first_script : next_script;
    const std::size_t to = *last_script;
    next_script = to + 1;
    const std::size_t span = to - from + 1;
    if (static_cast<double>(same) < CUE_AGREEMENT * static_cast<double>(std::max(count, span))) {
      proposal.kept.push_back({k, "这一段与文案对不上，保留识别结果"});
      continue;
    }
    std::string words = script_words(script, written[from], written[to]);
    if (words != cues[k].text) proposal.changes.push_back({k, cues[k].text, std::move(words)});
  }
  return proposal;
}

double character_error_rate(const std::string& heard, const std::string& script) {
  std::vector<Token> a, b;
  tokenize(heard, 0, a);
  tokenize(script, 0, b);
  if (b.empty()) return a.empty() ? 0.0 : 1.0;
  return static_cast<double>(align(a, b).edits) / static_cast<double>(b.size());
}

} // namespace tellvane::authoring
