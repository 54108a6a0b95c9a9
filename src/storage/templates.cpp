/*
 * Builds the process-wide channel table from folders on disk and answers lookups against it.
 * scan_templates walks the root, build_channel turns each folder's manifest.json into a
 * ContentTemplate through small readers that accept loosely typed JSON, and the results are sorted
 * into display order. load_templates swaps the whole table into one atomic slot; every reader
 * takes a shared_ptr snapshot with current_table, so a reload never changes a table someone is
 * still using. get_template and the key listings all read that snapshot.
 */
#include "storage/templates.h"

#include "storage/setting_rules.h"
#include "support/console.h"
#include "support/error.h"
#include "support/files.h"
#include "support/json_file.h"
#include "support/native_file.h"
#include "support/text.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fmt/format.h>

namespace tellvane::templates {

namespace {

constexpr std::string_view kFootnote1 = "内容基于公开资料整理";
constexpr std::string_view kFootnote2 = "本视频由 AI 辅助生成";

// Function-local static, so the slot exists before any load and starts as an empty table with an
// empty root; reload_templates before load_templates therefore rescans the empty path and stays
// empty.
std::atomic<std::shared_ptr<const TemplateTable>>& table_slot() {
  static std::atomic<std::shared_ptr<const TemplateTable>> slot{
      std::make_shared<const TemplateTable>()};
  return slot;
}

// Text form of a manifest value: strings as they are, other values in their JSON spelling.
std::string as_text(const Json& value) {
  // Non-strings are dumped compactly (indent -1), so 3 becomes "3" and ["a","b"] becomes its
  // one-line JSON text.
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return {};
  return json_file::dump(value, -1);
}

// An absent member and a JSON null both count as not given.
std::optional<std::string> member_text(const Json& manifest, const char* key) {
  auto it = manifest.find(key);
  if (it == manifest.end() || it->is_null()) return std::nullopt;
  return as_text(*it);
}

// Whitespace-only text counts as not given, which lets callers fall back, for example a blank
// "name" becomes the folder key.
std::optional<std::string> stripped_non_empty(const Json& manifest, const char* key) {
  auto value = member_text(manifest, key);
  if (!value) return std::nullopt;
  std::string stripped = text::strip(*value);
  if (stripped.empty()) return std::nullopt;
  return stripped;
}

// Only the text form is checked; whether an unlisted value gives nothing is left to parse_one_of.
std::optional<std::string> choice(const Json& manifest, const char* key,
                                  std::initializer_list<std::string_view> allowed) {
  auto value = member_text(manifest, key);
  if (!value) return std::nullopt;
  return setting_rules::parse_one_of(*value, allowed, true);
}

// Integers are turned into decimal text so 1 and "1" go through the same parse; null, floats,
// arrays and objects give nothing.
std::optional<bool> yes_no(const Json& manifest, const char* key) {
  auto it = manifest.find(key);
  if (it == manifest.end()) return std::nullopt;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number_integer())
    return setting_rules::parse_yes_no(std::to_string(it->get<long long>()));
  if (it->is_string()) return setting_rules::parse_yes_no(it->get<std::string>());
  return std::nullopt;
}

std::optional<double> number(const Json& manifest, const char* key) {
  auto it = manifest.find(key);
  // Booleans are refused before the number and string checks, so true never turns into a rate.
  if (it == manifest.end() || it->is_boolean()) return std::nullopt;
  if (it->is_number()) return it->get<double>();
  if (it->is_string()) return setting_rules::parse_number(it->get<std::string>());
  return std::nullopt;
}

std::optional<double> speech_rate(const Json& manifest) {
  auto rate = number(manifest, "tts_speech_rate");
  // NaN must be caught before clamping, since std::clamp passes NaN through.
  if (!rate || std::isnan(*rate)) return std::nullopt;
  // Out-of-range rates are pulled to the nearest bound rather than refused: 0.5 becomes 0.8 and 5
  // becomes 2.0.
  double clamped = std::clamp(*rate, 0.8, 2.0);
  // A rate of exactly normal speed is stored as not set.
  if (std::fabs(clamped - 1.0) <= 1e-9) return std::nullopt;
  // Rounds to two decimals through text, so 1.234 is kept as 1.23.
  return std::stod(fmt::format("{:.2f}", clamped));
}

std::optional<int> tts_action(const Json& manifest) {
  auto it = manifest.find("tts_action");
  if (it == manifest.end() || it->is_boolean()) return std::nullopt;
  std::optional<long long> value;
  if (it->is_number_integer())
    value = it->get<long long>();
  else if (it->is_string())
    value = setting_rules::parse_integer(it->get<std::string>());
  // Only 0 and 3 are accepted; any other integer, a float or an unparsable string gives nothing.
  if (value && (*value == 0 || *value == 3)) return static_cast<int>(*value);
  return std::nullopt;
}

std::string footnote(const Json& manifest, const char* key, std::string_view fallback) {
  auto it = manifest.find(key);
  // Only an absent key takes the built-in line; a present null gives an empty line, and present
  // text is not stripped.
  if (it == manifest.end()) return std::string(fallback);
  return as_text(*it); // present: taken as written, null meaning empty
}

// Returns nothing, after printing why, when the manifest cannot be read or parsed, its root is not
// an object, "release_tags" is missing, or prompt.md is not a regular file. The folder name
// becomes the key.
std::optional<ContentTemplate> build_channel(const fs::path& folder) {
  const fs::path manifest_path = folder / "manifest.json";
  const std::string manifest_name = manifest_path.string();
  auto raw = files::read_text(manifest_path);
  std::optional<Json> parsed;
  // Kept only for the case where the file could not be read at all; a parse failure replaces it
  // with the parser's message.
  std::string parse_error = "无法读取文件";
  if (raw) {
    try {
      std::string_view view = *raw;
      // Drops a leading UTF-8 byte order mark, which the JSON parser would otherwise refuse.
      if (view.substr(0, 3) == "\xEF\xBB\xBF") view.remove_prefix(3);
      parsed = Json::parse(view);
    } catch (const std::exception& e) {
      parse_error = e.what();
    }
  }
  if (!parsed) {
    console::print(fmt::format("[templates] 跳过 {}：解析失败 {}", manifest_name, parse_error));
    return std::nullopt;
  }
  const Json& m = *parsed;
  if (!m.is_object()) {
    console::print(fmt::format("[templates] 跳过 {}：根节点不是对象", manifest_name));
    return std::nullopt;
  }
  // Only presence is required; a null value still passes and becomes empty release tags.
  if (!m.contains("release_tags")) {
    console::print(fmt::format("[templates] 跳过 {}：缺字段 ['release_tags']", manifest_name));
    return std::nullopt;
  }
  std::error_code ec;
  if (!fs::is_regular_file(folder / "prompt.md", ec)) {
    console::print(fmt::format("[templates] 跳过 {}：缺 prompt.md", manifest_name));
    return std::nullopt;
  }

  ContentTemplate t;
  t.key = folder.filename().string();
  t.name = stripped_non_empty(m, "name").value_or(t.key);
  t.brand_name = stripped_non_empty(m, "brand_name").value_or(t.key);
  t.prompt_path = folder / "prompt.md";
  t.default_disclaimer = text::strip(member_text(m, "default_disclaimer").value_or(""));
  t.release_tags = as_text(m.at("release_tags"));
  // Music is optional; without bgm.mp3 the channel has none and resolve_topic_bgm can only use a
  // topic's own file.
  if (fs::is_regular_file(folder / "bgm.mp3", ec)) t.bgm_path = folder / "bgm.mp3";
  t.cover_footnote_line_1 = footnote(m, "cover_footnote_line_1", kFootnote1);
  t.cover_footnote_line_2 = footnote(m, "cover_footnote_line_2", kFootnote2);
  auto style = member_text(m, "cover_style");
  if (style) {
    // Matching ignores case and surrounding spaces; a style outside COVER_STYLE_KEYS leaves the
    // default "default".
    const std::string wanted = text::ascii_lower(text::strip(*style));
    if (std::find(COVER_STYLE_KEYS.begin(), COVER_STYLE_KEYS.end(), wanted) !=
        COVER_STYLE_KEYS.end())
      t.cover_style = wanted;
  }
  t.mode = choice(m, "mode", {"video", "article"}).value_or("video");
  t.voice_mode = choice(m, "voice_mode", {"single", "dual"});
  t.tts_speaker_1 = stripped_non_empty(m, "tts_speaker_1");
  t.tts_speaker_2 = stripped_non_empty(m, "tts_speaker_2");
  t.tts_random_order = yes_no(m, "tts_random_order");
  t.tts_action = tts_action(m);
  t.tts_speech_rate = speech_rate(m);
  t.tts_engine = choice(m, "tts_engine", {"podcast", "seedtts"});
  t.tts_voice_instruction = stripped_non_empty(m, "tts_voice_instruction");
  t.generate_cover_landscape = yes_no(m, "generate_cover_landscape").value_or(true);
  t.generate_cover_portrait = yes_no(m, "generate_cover_portrait").value_or(true);
  return t;
}

// Picks the smallest key by byte comparison. The table must not be empty, because min_element on
// an empty range gives end and dereferencing it is undefined; get_template checks first.
const ContentTemplate& fallback_channel(const TemplateTable& table) {
  return *std::min_element(
      table.channels.begin(), table.channels.end(),
      [](const ContentTemplate& a, const ContentTemplate& b) { return a.key < b.key; });
}

std::vector<std::string> sorted_keys(const TemplateTable& table) {
  std::vector<std::string> keys;
  for (const auto& c : table.channels)
    keys.push_back(c.key);
  std::sort(keys.begin(), keys.end());
  return keys;
}

} // namespace

// Linear search returning the first match; scan_templates keeps keys unique.
const ContentTemplate* TemplateTable::find(std::string_view key) const {
  for (const auto& c : channels)
    if (c.key == key) return &c;
  return nullptr;
}

bool is_builtin_template(std::string_view key) {
  return std::find(BUILTIN_TEMPLATE_KEYS.begin(), BUILTIN_TEMPLATE_KEYS.end(), key) !=
         BUILTIN_TEMPLATE_KEYS.end();
}

TemplateTable scan_templates(const fs::path& root) {
  TemplateTable table;
  table.root = root;
  std::error_code ec;
  // A missing root gives an empty table that still records the root, so a later reload can pick up
  // a folder created afterwards.
  if (!fs::is_directory(root, ec)) return table;
  struct Found {
    ContentTemplate channel;
    double created;
  };
  std::vector<Found> found;
  for (const auto& entry : fs::directory_iterator(root, ec)) {
    const std::string name = entry.path().filename().string();
    // Non-directories, hidden folders and folders without manifest.json are passed over silently;
    // only folders that have a manifest get a printed reason when skipped.
    if (!entry.is_directory(ec) || name.empty() || name[0] == '.' ||
        !fs::exists(entry.path() / "manifest.json", ec))
      continue;
    auto channel = build_channel(entry.path());
    if (!channel) continue;
    // The first folder with a key wins; later ones are printed and dropped.
    bool duplicate = std::any_of(found.begin(), found.end(),
                                 [&](const Found& f) { return f.channel.key == channel->key; });
    if (duplicate) {
      console::print(fmt::format("[templates] 重复 key={}，跳过 {}", channel->key,
                                 (entry.path() / "manifest.json").string()));
      continue;
    }
    found.push_back({std::move(*channel), files::creation_time(entry.path())});
  }
  // Display order: user channels before built-in ones, then newest creation time first, then key.
  // A user channel always precedes "单人图文" whatever their ages.
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    const bool a_builtin = is_builtin_template(a.channel.key);
    const bool b_builtin = is_builtin_template(b.channel.key);
    if (a_builtin != b_builtin) return !a_builtin;
    if (a.created != b.created) return a.created > b.created;
    return a.channel.key < b.channel.key;
  });
  for (auto& f : found)
    table.channels.push_back(std::move(f.channel));
  return table;
}

void load_templates(const fs::path& root) {
  table_slot().store(std::make_shared<const TemplateTable>(scan_templates(root)));
}

std::shared_ptr<const TemplateTable> current_table() {
  return table_slot().load();
}

std::shared_ptr<const TemplateTable> reload_templates() {
  // Rescans whatever root the current table came from, and returns the freshly stored table.
  load_templates(current_table()->root);
  return current_table();
}

ContentTemplate get_template(std::string_view key) {
  // Holding the snapshot keeps the table alive while the reference to the chosen channel is copied
  // out.
  auto table = current_table();
  if (table->channels.empty())
    throw Error(ErrorKind::not_found,
                fmt::format("模板表为空：{} 下没有任何含 manifest.json + prompt.md 的子目录",
                            table->root.string()));
  // An empty key skips the lookup and takes the fallback without any notice.
  if (!key.empty())
    if (const auto* found = table->find(key)) return *found;
  const ContentTemplate& fallback = fallback_channel(*table);
  if (!key.empty() && key != fallback.key)
    console::print(fmt::format("[templates] 未找到模板 '{}'，退化到 '{}'。可选: {}", key,
                               fallback.key, text::join(sorted_keys(*table), ", ")));
  return fallback;
}

std::vector<ContentTemplate> template_choices() {
  // A copy of the channels in display order, not in key order.
  return current_table()->channels;
}

// Sorted by the set, unlike template_choices.
std::set<std::string> template_keys() {
  std::set<std::string> keys;
  for (const auto& c : current_table()->channels)
    keys.insert(c.key);
  return keys;
}

std::vector<std::string> user_template_keys() {
  std::vector<std::string> keys;
  for (const auto& c : current_table()->channels)
    if (!is_builtin_template(c.key)) keys.push_back(c.key);
  return keys;
}

// The topic's own bgm.mp3 takes precedence over the channel's music.
std::optional<fs::path> resolve_topic_bgm(const fs::path& topic_root,
                                          const ContentTemplate& channel) {
  std::error_code ec;
  if (fs::is_regular_file(topic_root / "bgm.mp3", ec)) return topic_root / "bgm.mp3";
  return channel.bgm_path;
}

} // namespace tellvane::templates
