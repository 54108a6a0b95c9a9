#include "authoring/parse_topic.h"

#include "support/regex.h"
#include "support/text.h"

#include <map>
#include <optional>

namespace tellvane::authoring {

namespace {

using std::string_view;
using text::strip;

constexpr string_view kBom = "\xEF\xBB\xBF";

bool starts_with(string_view s, string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}
bool ends_with(string_view s, string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// strip() without the copy: the bodies of a long script are views into one buffer.
string_view trim(string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t next = begin;
    if (!text::is_space(text::next_code_point(s, next))) break;
    begin = next;
  }
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    std::size_t probe = start;
    if (!text::is_space(text::next_code_point(s, probe)) || probe != end) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

// Splits at every "\n" and keeps the piece after a final one, so "the heading is followed by a
// line break" is simply "the heading is not the last piece".
std::vector<string_view> split_at_newlines(string_view s) {
  std::vector<string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = s.find('\n', start);
    if (nl == string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

// The text spanned by lines [first, last) of one buffer, without the final line break.
string_view span_of(const std::vector<string_view>& lines, std::size_t first, std::size_t last) {
  if (first >= last) return {};
  const char* begin = lines[first].data();
  const char* end = lines[last - 1].data() + lines[last - 1].size();
  return string_view(begin, static_cast<std::size_t>(end - begin));
}

// Valid UTF-8 with LF line ends and no byte-order mark: a script saved by a Windows editor or
// holding a stray byte must parse like any other.
std::string prepare(string_view raw) {
  std::string s = text::is_valid_utf8(raw) ? std::string(raw) : text::sanitize_utf8(raw);
  if (starts_with(s, kBom)) s.erase(0, kBom.size());
  if (s.find('\r') != std::string::npos) {
    std::string unified;
    unified.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '\r') {
        unified += '\n';
        if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
      } else {
        unified += s[i];
      }
    }
    s = std::move(unified);
  }
  return normalize_content_md_escapes(s);
}

std::optional<std::string> find_title(const std::vector<string_view>& lines) {
  for (string_view line : lines)
    if (line.size() > 2 && starts_with(line, "# ")) return strip(line.substr(2));
  return std::nullopt;
}

bool is_named_heading(string_view line, string_view marker, string_view name, bool exact) {
  if (!starts_with(line, marker)) return false;
  string_view rest = line.substr(marker.size());
  if (!starts_with(rest, name)) return false;
  return !exact || text::is_blank(rest.substr(name.size()));
}

// The stripped body of the first "## name" section, or nothing when there is no such heading.
std::optional<string_view> section_body(const std::vector<string_view>& lines, string_view name) {
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    if (!is_named_heading(lines[i], "## ", name, true)) continue;
    std::size_t end = i + 1;
    while (end < lines.size() && !starts_with(lines[end], "## "))
      ++end;
    return trim(span_of(lines, i + 1, end));
  }
  return std::nullopt;
}

// The stripped body of the first "### name…" sub-section (with `exact`, only blanks may follow
// the name). Sub-sections end at the next "## " or "### " line.
string_view subsection_body(string_view body, string_view name, bool exact) {
  const auto lines = split_at_newlines(body);
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    if (!is_named_heading(lines[i], "### ", name, exact)) continue;
    std::size_t end = i + 1;
    while (end < lines.size() && !starts_with(lines[end], "## ") &&
           !starts_with(lines[end], "### "))
      ++end;
    return trim(span_of(lines, i + 1, end));
  }
  return {};
}

using MetaMap = std::map<std::string, std::string, std::less<>>;

MetaMap parse_meta(string_view body) {
  MetaMap meta;
  for (string_view raw : split_at_newlines(body)) {
    const string_view line = trim(raw);
    if (line.empty() || line[0] != '-') continue;
    // Only the ASCII colon separates: a full-width one belongs to the key.
    const std::size_t colon = line.find(':', 1);
    if (colon == std::string::npos || colon < 2) continue;
    meta[std::string(trim(line.substr(1, colon - 1)))] = std::string(trim(line.substr(colon + 1)));
  }
  return meta;
}

const Regex& candidate_label() {
  static const Regex re(R"(^(?:[A-Za-zＡ-Ｚａ-ｚ]|\d+)[.、．]\s*)");
  return re;
}

std::vector<std::string> parse_candidates(string_view value) {
  const std::string trimmed = text::strip_chars(strip(value), U"[]【】");
  std::vector<std::string> pieces;
  std::string current;
  for (std::size_t pos = 0; pos < trimmed.size();) {
    const std::size_t start = pos;
    const char32_t cp = text::next_code_point(trimmed, pos);
    if (cp == U'/' || cp == U'；' || cp == U';' || cp == U'\n') {
      pieces.push_back(std::move(current));
      current.clear();
    } else {
      current.append(trimmed, start, pos - start);
    }
  }
  pieces.push_back(std::move(current));

  std::vector<std::string> items;
  for (const auto& piece : pieces) {
    std::string item = strip(piece);
    if (item.empty()) continue;
    if (auto m = candidate_label().match_at(item)) item.erase(0, m->end);
    item = strip(item);
    if (!item.empty()) items.push_back(std::move(item));
  }
  return items;
}

std::size_t skip_blanks(string_view s, std::size_t pos) {
  while (pos < s.size()) {
    std::size_t next = pos;
    if (!text::is_space(text::next_code_point(s, next))) break;
    pos = next;
  }
  return pos;
}

// The byte length of the bracket at `pos`, or 0.
std::size_t bracket_at(string_view s, std::size_t pos, std::u32string_view brackets) {
  if (pos >= s.size()) return 0;
  std::size_t next = pos;
  return brackets.find(text::next_code_point(s, next)) != std::u32string_view::npos ? next - pos
                                                                                    : 0;
}

// A leading voice instruction "[#…]" (any of [ 【 ［ and ] 】 ］): the instruction is the
// shortest text of at least one character up to a closing bracket, so "[#轻声]后来[注]" keeps
// "后来[注]" as speech. Written out rather than as a lazy regular expression, which would try
// every split of a long run of blanks and turn one odd line into quadratic work.
struct CutInstruction {
  std::string instruction;
  std::string text;
};

std::optional<CutInstruction> cut_instruction(string_view s) {
  constexpr std::u32string_view opening = U"[【［";
  constexpr std::u32string_view closing = U"]】］";
  std::size_t pos = skip_blanks(s, 0);
  const std::size_t open_len = bracket_at(s, pos, opening);
  if (!open_len) return std::nullopt;
  pos = skip_blanks(s, pos + open_len);
  if (pos >= s.size() || s[pos] != '#') return std::nullopt;
  const std::size_t after_hash = pos + 1;
  const std::size_t start = skip_blanks(s, after_hash);
  if (start >= s.size()) return std::nullopt;
  std::size_t scan = start;
  text::next_code_point(s, scan); // the instruction holds at least one character
  for (; scan < s.size();) {
    if (const std::size_t len = bracket_at(s, scan, closing))
      return CutInstruction{strip(s.substr(start, scan - start)), strip(s.substr(scan + len))};
    text::next_code_point(s, scan);
  }
  // Only blanks between "#" and the bracket: the instruction is empty, the cut still happens.
  if (start > after_hash)
    if (const std::size_t len = bracket_at(s, start, closing))
      return CutInstruction{std::string(), strip(s.substr(start + len))};
  return std::nullopt;
}

std::vector<DialogueLine> parse_dialogue(string_view body, bool parse_line_instructions) {
  constexpr string_view open = "【";
  constexpr string_view close = "】";
  const auto lines = split_at_newlines(body);
  std::vector<DialogueLine> out;
  out.reserve(lines.size());
  for (string_view raw : lines) {
    const string_view line = trim(raw);
    if (line.empty()) continue;
    std::size_t tag_end = string_view::npos;
    if (starts_with(line, open)) {
      const std::size_t c = line.find(close, open.size());
      // A speaker of at least one character and something after the tag.
      if (c != string_view::npos && c > open.size() && c + close.size() < line.size()) tag_end = c;
    }
    if (tag_end == string_view::npos) {
      // A continuation: the script is Chinese, so the pieces join without a separator. A tag
      // alone on a line ("【男】") lands here too and is kept as text rather than lost.
      if (!out.empty()) out.back().text += line;
      continue;
    }
    DialogueLine dl;
    dl.speaker = line.substr(open.size(), tag_end - open.size());
    dl.text = trim(line.substr(tag_end + close.size()));
    if (parse_line_instructions) {
      if (auto cut = cut_instruction(dl.text)) {
        dl.instruction = std::move(cut->instruction);
        dl.text = std::move(cut->text);
      }
    }
    out.push_back(std::move(dl));
  }
  return out;
}

// --- numbered lists ---------------------------------------------------------------------------

const Regex& numbered_line() {
  static const Regex re(R"(^\*{0,2}(\d+)[.、．]\s*(.+)$)");
  return re;
}

const Regex& decimal_digit() {
  static const Regex re(R"(^\p{Nd}$)");
  return re;
}

// Unicode keeps every set of decimal digits as ten consecutive code points from 0 to 9, so the
// distance to the start of the run of digits gives the value for any script's digits.
int digit_value(char32_t cp) {
  if (cp >= U'0' && cp <= U'9') return static_cast<int>(cp - U'0');
  int run = 0;
  for (char32_t c = cp; c > 0 && decimal_digit().full_match(text::to_utf8(c - 1)); --c)
    ++run;
  return run % 10;
}

// Item numbers compare as decimal strings: any length of digits, no overflow.
std::string canonical_number(string_view digits) {
  std::string out;
  for (std::size_t pos = 0; pos < digits.size();) {
    const int v = digit_value(text::next_code_point(digits, pos));
    if (out.empty() && v == 0) continue;
    out += static_cast<char>('0' + v);
  }
  return out.empty() ? "0" : out;
}

std::string successor(std::string n) {
  std::size_t i = n.size();
  while (i > 0 && n[i - 1] == '9')
    n[--i] = '0';
  if (i == 0)
    n.insert(n.begin(), '1');
  else
    ++n[i - 1];
  return n;
}

const Regex& scene_number_prefix() {
  static const Regex re(R"(^\s*(?:场景图|场景|scene)\s*\d+\s*[:：·、.)）\-—]\s*)",
                        Regex::ignore_case);
  return re;
}

const Regex& scene_category_prefix() {
  static const Regex re(R"(^\s*(?:场景图|场景)\s*[·、\-—]\s*)");
  return re;
}

std::size_t count_pairs_of_stars(string_view s) {
  std::size_t n = 0;
  for (std::size_t at = s.find("**"); at != string_view::npos; at = s.find("**", at + 2))
    ++n;
  return n;
}

std::string clean_item(const std::vector<std::string>& parts) {
  std::string joined;
  for (const auto& raw : parts) {
    std::string part = strip(raw);
    if (starts_with(part, "**")) part = strip(string_view(part).substr(2));
    if (ends_with(part, "**")) part = strip(string_view(part).substr(0, part.size() - 2));
    joined += part;
  }
  // A leading "场景图1：" or a stray "**" would be drawn into the picture by the image model.
  if (auto m = scene_number_prefix().match_at(joined)) joined.erase(0, m->end);
  if (auto m = scene_category_prefix().match_at(joined)) joined.erase(0, m->end);
  if (count_pairs_of_stars(joined) % 2 == 1) joined.erase(joined.find("**"), 2);
  return strip(joined);
}

std::vector<std::string> parse_numbered_list(string_view body) {
  std::vector<std::vector<std::string>> items;
  std::string last_number;
  bool absorbed_nested = false;
  bool blank_before = false;
  for (string_view raw : split_at_newlines(body)) {
    const string_view line = trim(raw);
    if (line.empty()) {
      blank_before = true;
      continue;
    }
    if (auto m = numbered_line().match_at(line)) {
      const std::string number = canonical_number(m->group(1));
      // A sub-list inside an item keeps its own numbers; the next top-level item must follow
      // it after a blank line.
      if (items.empty() ||
          (number == successor(last_number) && (!absorbed_nested || blank_before))) {
        items.push_back({m->group(2)});
        last_number = number;
        absorbed_nested = false;
      } else {
        items.back().emplace_back(line);
        absorbed_nested = true;
      }
    } else if (!items.empty()) {
      items.back().emplace_back(line);
    }
    blank_before = false;
  }
  std::vector<std::string> out;
  for (const auto& parts : items) {
    std::string item = clean_item(parts);
    if (!item.empty()) out.push_back(std::move(item));
  }
  return out;
}

// --- assembly ---------------------------------------------------------------------------------

const std::string* meta_value(const MetaMap& meta, string_view key) {
  auto it = meta.find(key);
  return it == meta.end() ? nullptr : &it->second;
}

std::string meta_text(const MetaMap& meta, string_view key) {
  const std::string* v = meta_value(meta, key);
  return v ? *v : std::string();
}

std::string first_non_empty(const MetaMap& meta, std::initializer_list<string_view> keys) {
  for (string_view key : keys)
    if (const std::string* v = meta_value(meta, key); v && !v->empty()) return *v;
  return {};
}

std::vector<std::string> scene_prompts_of(const std::optional<string_view>& image_section) {
  if (!image_section) return {};
  return parse_numbered_list(subsection_body(*image_section, "场景图", false));
}

} // namespace

std::string TopicData::cover_title() const {
  std::string subject = strip(legacy_cover_subject);
  return subject.empty() ? strip(title) : subject;
}

std::string TopicData::release_title() const {
  std::string publish = strip(publish_title);
  return publish.empty() ? cover_title() : publish;
}

std::string TopicData::cover_image_prompt() const {
  return cover_image_prompt_landscape.empty() ? cover_image_prompt_portrait
                                              : cover_image_prompt_landscape;
}

std::string TopicData::full_dialogue_text() const {
  std::string out;
  for (std::size_t i = 0; i < dialogue.size(); ++i) {
    if (i) out += '\n';
    out += "【" + dialogue[i].speaker + "】" + dialogue[i].text;
  }
  return out;
}

std::string normalize_content_md_escapes(string_view text) {
  auto is_ascii_punct = [](char c) {
    return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') ||
           (c >= '{' && c <= '~');
  };
  std::string out;
  out.reserve(text.size());
  std::size_t done = 0;
  for (std::size_t at = text.find('\\'); at != string_view::npos; at = text.find('\\', done)) {
    out.append(text, done, at - done);
    if (at + 1 < text.size() && is_ascii_punct(text[at + 1])) {
      out += text[at + 1];
      done = at + 2;
    } else {
      out += '\\';
      done = at + 1;
    }
    if (done >= text.size()) break;
  }
  if (done < text.size()) out.append(text, done, string_view::npos);
  return out;
}

TopicData parse_topic_text(string_view raw, bool parse_line_instructions,
                           string_view default_disclaimer) {
  const std::string text = prepare(raw);
  const auto lines = split_at_newlines(text);
  TopicData d;

  d.title = find_title(lines).value_or("");

  const MetaMap meta = parse_meta(section_body(lines, "Meta").value_or(""));
  d.duration = meta_text(meta, "时长");
  d.publish_title = meta_text(meta, "推荐发布标题");
  d.topic_score = meta_text(meta, "选题评分");
  d.content_structure = meta_text(meta, "内容结构");
  d.subtitle = first_non_empty(meta, {"封面副标题", "副标题", "封面文案"});
  d.legacy_cover_subject = meta_text(meta, "封面主体");
  d.hook = meta_text(meta, "钩子");
  d.alt_titles = parse_candidates(meta_text(meta, "备选标题"));
  d.alt_cover_texts = parse_candidates(first_non_empty(meta, {"备选封面副标题", "备选封面文案"}));
  d.alt_hooks = parse_candidates(meta_text(meta, "备选钩子"));
  d.alt_leads = parse_candidates(meta_text(meta, "备选导语"));
  d.golden_first_lines = parse_candidates(meta_text(meta, "黄金前三句"));
  d.emotion_curve = meta_text(meta, "情绪曲线");
  d.rhythm_strategy = meta_text(meta, "节奏策略");
  d.voice_instruction = meta_text(meta, "语音指令");
  const std::string* disclaimer = meta_value(meta, "免责声明");
  d.disclaimer = disclaimer ? *disclaimer : std::string(default_disclaimer);

  d.dialogue =
      parse_dialogue(section_body(lines, "对话脚本").value_or(""), parse_line_instructions);
  d.article_body = section_body(lines, "正文").value_or("");
  d.highlights = parse_numbered_list(section_body(lines, "重点字幕").value_or(""));

  const auto images = section_body(lines, "图片提示词");
  if (images) {
    d.cover_image_prompt_landscape = subsection_body(*images, "横屏封面图", false);
    d.cover_image_prompt_portrait = subsection_body(*images, "竖屏封面图", false);
    if (d.cover_image_prompt_landscape.empty() && d.cover_image_prompt_portrait.empty()) {
      std::string legacy(subsection_body(*images, "封面图", true));
      d.cover_image_prompt_landscape = legacy;
      d.cover_image_prompt_portrait = std::move(legacy);
    }
  }
  d.scene_image_prompts = scene_prompts_of(images);
  return d;
}

Json summarize_content_structure(string_view raw) {
  const std::string text = prepare(raw);
  const auto lines = split_at_newlines(text);
  const auto meta = section_body(lines, "Meta");
  const auto dialogue = parse_dialogue(section_body(lines, "对话脚本").value_or(""), false);
  Json out = Json::object();
  out["scene_prompt_count"] = scene_prompts_of(section_body(lines, "图片提示词")).size();
  out["dialogue_line_count"] = dialogue.size();
  out["has_title"] = find_title(lines).has_value();
  out["has_meta"] = meta && !text::is_blank(*meta);
  out["has_dialogue"] = !dialogue.empty();
  return out;
}

} // namespace tellvane::authoring
