/*
 * Holds the fixed phrase tables and compiled regular-expression tables that the style checks scan
 * for, and the counting helpers that turn a text into lists of hits. Each phrase table is a
 * constexpr array of string views handed out as a span over static storage. The two pattern tables
 * are compiled on first call into function-local statics and shared after that. phrase_hits and
 * pattern_hits give one entry per occurrence, so a repeated phrase weighs more, while
 * phrases_present lists each phrase at most once.
 */
#include "articles/article_style_signals.h"

#include <array>
#include <initializer_list>
#include <utility>

namespace tellvane::articles::signals {

namespace {

using namespace std::string_view_literals;

// Each table's type is deduced as std::array<std::string_view, N> from its sv literals, so its
// size follows the list and adding or removing a phrase needs no count changed.
constexpr std::array EDITORIAL_CLICHES = {
    "把时间拨回"sv,   "这意味着"sv,       "换句话说"sv,     "事实上"sv,         "不难发现"sv,
    "值得注意的是"sv, "更关键的是"sv,     "更要命的是"sv,   "更重要的是"sv,     "与此同时"sv,
    "回过头来看"sv,   "接下来我们"sv,     "我们先来看"sv,   "下面我们"sv,       "归根结底"sv,
    "从本质上说"sv,   "真正的问题不是"sv, "真正难的不是"sv, "更准确的说法是"sv, "一个常见的错误"sv,
    "两条不同的路"sv, "这才是重点"sv};

constexpr std::array DIDACTIC_PHRASES = {"拆一拆"sv, "盘一盘"sv, "捋一捋"sv,
                                         "聊一聊"sv, "划重点"sv, "敲黑板"sv,
                                         "说白了"sv, "本质上"sv, "简单来说"sv};

constexpr std::array ANALYSIS_JARGON = {"拆解"sv,   "梳理"sv, "剖析"sv, "解构"sv,     "聚焦"sv,
                                        "洞察"sv,   "深耕"sv, "赋能"sv, "助力"sv,     "践行"sv,
                                        "驱动"sv,   "构建"sv, "打造"sv, "底层逻辑"sv, "宏大叙事"sv,
                                        "舆论场"sv, "赛道"sv, "闭环"sv, "抓手"sv};

constexpr std::array DRAMATIC_REVEALS = {"遮羞布"sv, "揭开真面目"sv, "戳穿真相"sv, "撕下伪装"sv};

constexpr std::array COLLABORATIVE_VOICE = {"作为AI"sv,       "截至我的知识"sv, "希望这能帮助你"sv,
                                            "接下来我们将"sv, "我们先来看"sv,   "下面我们"sv};

constexpr std::array AUDIT_MEMO_PHRASES = {
    "网传"sv,     "公开报道"sv, "深度采访"sv,     "交叉验证"sv,       "财务记录"sv, "审计表"sv,
    "现有资料"sv, "可靠出处"sv, "可靠依据"sv,     "可靠支撑"sv,       "材料支撑"sv, "口径"sv,
    "纠偏"sv,     "失真"sv,     "更稳妥的说法"sv, "找不到匹配证据"sv, "缺乏可靠"sv};

constexpr std::array INFLATIONARY_PHRASES = {
    "标志着"sv,   "里程碑"sv,   "开启了新篇章"sv, "影响深远"sv,     "彰显"sv,
    "折射出"sv,   "见证了"sv,   "承载着"sv,       "诠释着"sv,       "生机勃勃"sv,
    "底蕴深厚"sv, "意义深远"sv, "堪称典范"sv,     "令人叹为观止"sv, "久负盛名"sv};

constexpr std::array VAGUE_ATTRIBUTIONS = {"据悉"sv,         "据了解"sv,       "有关人士称"sv,
                                           "业内人士认为"sv, "观察人士指出"sv, "专家认为"sv,
                                           "有分析认为"sv,   "研究表明"sv};

constexpr std::array FILLER_PHRASES = {"为了实现这一目标"sv, "在这个时间点上"sv, "具备了"sv,
                                       "有必要指出"sv,       "不可否认的是"sv,   "显而易见"sv};

constexpr std::array FORMULAIC_OUTLOOKS = {"挑战与机遇并存"sv, "未来可期"sv, "任重道远"sv,
                                           "继续蓬勃发展"sv, "迈向新的征程"sv};

constexpr std::array GENERIC_OPENINGS = {"随着社会的发展"sv, "随着生活水平"sv, "在当今社会"sv,
                                         "众所周知"sv,       "让我们来看看"sv, "首先其次最后"sv};

constexpr std::array LOW_QUALITY_TITLE_WORDS = {"震惊"sv, "速看"sv, "不转不是"sv,
                                                "99%的人都不知道"sv};

constexpr std::array CROSS_CHANNEL_TEXTS = {"单人图文"sv, "体验版固定收尾"sv};

constexpr std::array CLICHE_HEADING_WORDS = {"写在最后"sv, "结语"sv, "总结"sv, "一个常见的错误"sv,
                                             "两条不同的路"sv};

constexpr std::array GENERIC_CTAS = {"欢迎在评论区聊聊"sv, "欢迎留言讨论"sv, "点赞收藏转发"sv};

constexpr std::array OUTLINE_OPENERS = {"网传"sv,     "场地的"sv,   "选址是"sv, "另一个"sv,
                                        "外部冲击"sv, "退出不是"sv, "为什么"sv, "问题是"sv,
                                        "关键是"sv,   "更稳妥"sv,   "真正"sv};

constexpr std::array AUTHOR_VOICE_MARKERS = {"我最"sv,   "我实际"sv, "我自己"sv, "我觉得"sv,
                                             "我认为"sv, "我不"sv,   "我对"sv,   "个人"sv};

// Builds each Regex from its pattern text in table order. The label views point at string
// literals, which have static storage, so they stay valid after the initializer list is gone.
std::vector<LabelledPattern>
compile(std::initializer_list<std::pair<std::string_view, std::string_view>> table) {
  std::vector<LabelledPattern> patterns;
  for (const auto& [label, pattern] : table)
    patterns.push_back({label, Regex(pattern)});
  return patterns;
}

} // namespace

// Each accessor turns its namespace-scope array into a span over it; the span stays valid for the
// whole run because the array never goes away.
PhraseList editorial_cliches() {
  return EDITORIAL_CLICHES;
}
PhraseList didactic_phrases() {
  return DIDACTIC_PHRASES;
}
PhraseList analysis_jargon() {
  return ANALYSIS_JARGON;
}
PhraseList dramatic_reveals() {
  return DRAMATIC_REVEALS;
}
PhraseList collaborative_voice() {
  return COLLABORATIVE_VOICE;
}
PhraseList audit_memo_phrases() {
  return AUDIT_MEMO_PHRASES;
}
PhraseList inflationary_phrases() {
  return INFLATIONARY_PHRASES;
}
PhraseList vague_attributions() {
  return VAGUE_ATTRIBUTIONS;
}
PhraseList filler_phrases() {
  return FILLER_PHRASES;
}
PhraseList formulaic_outlooks() {
  return FORMULAIC_OUTLOOKS;
}
PhraseList generic_openings() {
  return GENERIC_OPENINGS;
}
PhraseList low_quality_title_words() {
  return LOW_QUALITY_TITLE_WORDS;
}
PhraseList cross_channel_texts() {
  return CROSS_CHANNEL_TEXTS;
}
PhraseList cliche_heading_words() {
  return CLICHE_HEADING_WORDS;
}
PhraseList generic_ctas() {
  return GENERIC_CTAS;
}
PhraseList outline_openers() {
  return OUTLINE_OPENERS;
}
PhraseList author_voice_markers() {
  return AUTHOR_VOICE_MARKERS;
}

// The vector is built on the first call and reused; the language runs a local static's
// initialisation once even when threads race to call. Each gap has a fixed repetition bound, so a
// match cannot stretch far between its fixed words, and \h* lets horizontal white space sit before
// the second half.
const std::vector<LabelledPattern>& sentence_patterns() {
  // A "gap" stops at a line feed and at the stops its pattern names, so that a pattern never
  // reaches across a sentence end into the next thought.
  static const std::vector<LabelledPattern> patterns = compile({
      {"不是…而是…", R"(不是[^，。？！\n]{1,30}[，,]?\h*而是)"},
      {"不在于…而在于…", R"(不在于[^，。？！\n]{1,30}[，,]?\h*而在于)"},
      {"并非…而是…", R"(并非[^，。？！\n]{1,30}[，,]?\h*而是)"},
      {"真正…", R"(真正(?:的|能|让|拖垮|决定|重要|关键|困难|难)[^。？！\n]{0,24})"},
      {"前者…后者…", R"(前者[^。？！\n]{1,30}后者)"},
      {"最难…", R"(最难(?:的一问|的一课|的问题|的))"},
      {"…赢了，…输了", R"([^，。？！\n]{1,12}赢了[，,][^。？！\n]{1,12}输了)"},
  });
  return patterns;
}

// Only the first pattern here also stops at sentence-ending marks; the others exclude just the
// line feed, so within one line they may run past a full stop as long as the repetition bound
// holds.
const std::vector<LabelledPattern>& conditional_shells() {
  // A "gap" stops at a line feed and at the stops its pattern names, so that a pattern never
  // reaches across a sentence end into the next thought.
  static const std::vector<LabelledPattern> patterns = compile({
      {"一旦…就…", R"(一旦[^。？！\n]{1,45}就)"},
      {"只有…才…", R"(只有[^\n]{1,45}才)"},
      {"无论…都…", R"(无论[^\n]{1,45}都)"},
      {"随着…发展/推进…", R"(随着[^\n]{1,28}(?:发展|推进|变化))"},
      {"正是因为…所以…", R"(正是因为[^\n]{1,45}所以)"},
      {"通过…来…", R"(通过[^\n]{1,45}来)"},
  });
  return patterns;
}

// The empty-needle guard is needed because find would keep matching at the same position and the
// loop would never advance.
std::size_t count_occurrences(std::string_view text, std::string_view needle) {
  if (needle.empty()) return 0;
  std::size_t count = 0;
  // Each search resumes just past the previous match, so matches never overlap: "aa" in "aaaa"
  // counts 2, not 3.
  for (std::size_t pos = text.find(needle); pos != std::string_view::npos;
       pos = text.find(needle, pos + needle.size()))
    ++count;
  return count;
}

// A phrase's hits are pushed together, so the list is grouped by phrase in list order, not ordered
// by where the hits stand in the text.
std::vector<std::string> phrase_hits(std::string_view text, PhraseList phrases) {
  std::vector<std::string> hits;
  for (const std::string_view phrase : phrases)
    for (std::size_t n = count_occurrences(text, phrase); n > 0; --n)
      hits.emplace_back(phrase);
  return hits;
}

std::vector<std::string> phrases_present(std::string_view text, PhraseList phrases) {
  std::vector<std::string> present;
  // Stops at the first find of each phrase, which makes it cheaper than phrase_hits when only
  // presence matters.
  for (const std::string_view phrase : phrases)
    if (text.find(phrase) != std::string_view::npos) present.emplace_back(phrase);
  return present;
}

std::vector<std::string> pattern_hits(std::string_view text,
                                      const std::vector<LabelledPattern>& patterns) {
  std::vector<std::string> hits;
  // The label is pushed once per match that find_all returns, and each hit is copied into an
  // owning string.
  for (const auto& pattern : patterns)
    for (std::size_t n = pattern.regex.find_all(text).size(); n > 0; --n)
      hits.emplace_back(pattern.label);
  return hits;
}

} // namespace tellvane::articles::signals
