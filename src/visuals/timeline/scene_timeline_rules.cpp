/*
 * Rules that turn speech length, subtitle cues and candidate prompts into scene timing, with no
 * I/O. A model's JSON scene list becomes PlannedScene values (utterance start plus candidate text)
 * through coerce_full_plan or coerce_timing_plan, which share read_start and throw PlanRejected on
 * any broken rule; rule_based_plan and merge_plan build or shrink plans without a model.
 * normalise_spans maps planned utterance starts onto contiguous millisecond Spans from cover_ms to
 * audio_ms. Spans paired with prompts as TimedScene go through split_long_scenes and
 * timeline_json. The message builders format the same PlanningInput into the two chat prompts.
 */
#include "visuals/timeline/scene_timeline_rules.h"

#include "storage/scene_timeline_file.h"
#include "support/json_file.h"
#include "support/text.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <fmt/format.h>
#include <optional>

namespace tellvane::visuals::timeline {

namespace {

// Models write numbers as they like; only a JSON integer that fits counts. A boolean is not one,
// even though some languages would take it for 0 or 1.
std::optional<long long> json_integer(const Json& value) {
  // An unsigned value above LLONG_MAX is refused rather than wrapped into a negative number.
  if (value.is_number_unsigned()) {
    const auto v = value.get<unsigned long long>();
    if (v > static_cast<unsigned long long>(LLONG_MAX)) return std::nullopt;
    return static_cast<long long>(v);
  }
  // Floating values such as 3.0 do not pass is_number_integer, so they are refused too.
  if (value.is_number_integer()) return value.get<long long>();
  return std::nullopt;
}

// Whether a value says something: not null, zero, false or empty.
bool has_value(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  // Any numeric zero counts as empty, so first_with_value passes over a key holding 0.
  if (value.is_number()) return value.get<double>() != 0.0;
  if (value.is_string() || value.is_array() || value.is_object()) return !value.empty();
  return true;
}

// The first of `keys` that holds a value, else nothing.
const Json* first_with_value(const Json& item, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    auto it = item.find(key);
    if (it != item.end() && has_value(*it)) return &*it;
  }
  return nullptr;
}

// Compact text of the item, quoted in PlanRejected messages.
std::string shown(const Json& item) {
  return json_file::dump(item, -1);
}

// Candidates are compared and written only in text::strip form, so surrounding whitespace in a
// model's echoed prompt or a candidate never causes a mismatch.
std::vector<std::string> stripped(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const auto& t : texts)
    out.push_back(text::strip(t));
  return out;
}

// Reads an item's start utterance and keeps starts strictly increasing; `previous` is the last
// accepted start (-1 before the first).
long long read_start(const Json& item, std::size_t utterances, long long previous) {
  if (!item.is_object()) throw PlanRejected("LLM 返回项不是对象: " + shown(item));
  std::optional<long long> start;
  // The preferred key is read with json_integer alone, so a start of 0 is accepted here.
  auto direct = item.find("start_utterance_index");
  if (direct != item.end() && json_integer(*direct)) {
    start = json_integer(*direct);
  } else if (const Json* other =
                 first_with_value(item, {"utterance_index", "start_index", "start"})) {
    start = json_integer(*other);
  } else if (auto plain = item.find("start"); plain != item.end()) {
    start = json_integer(*plain);
  }
  if (!start || *start < 0 || *start >= static_cast<long long>(utterances))
    throw PlanRejected("LLM 返回的 start_utterance_index 非法: " + shown(item));
  // A start that does not increase is moved forward instead of rejected: previous 4 and start 3
  // give 5. It is rejected only when that moved start passes the last utterance, e.g. previous 9
  // with 10 utterances.
  if (*start <= previous) {
    start = previous + 1;
    if (*start >= static_cast<long long>(utterances))
      throw PlanRejected("LLM 返回的下标超过 SRT 长度: " + shown(item));
  }
  return *start;
}

std::string input_header(const PlanningInput& input) {
  // The window runs from the cover reservation to the end of the audio.
  return fmt::format("音频总时长 {} ms；可用切图窗口 [{}, {}] ms。", input.audio_ms, input.cover_ms,
                     input.audio_ms);
}

void append_dialogue(std::string& block, const PlanningInput& input) {
  if (input.dialogue_lines.empty()) return;
  block += "\n口播原稿（仅供你理解叙事节奏，不直接出现在最终输出里）：";
  for (const auto& line : input.dialogue_lines)
    block += "\n" + text::strip(line);
}

std::string candidate_block(const PlanningInput& input, std::string_view header) {
  std::string block(header);
  for (std::size_t i = 0; i < input.candidates.size(); ++i)
    block += fmt::format("\n#{}: {}", i + 1, text::strip(input.candidates[i]));
  return block;
}

std::string utterance_block(const PlanningInput& input) {
  std::string block = "SRT 字幕 utterance 列表（下标从 0 起，按时间正序）：";
  for (std::size_t i = 0; i < input.utterances.size(); ++i) {
    const auto& u = input.utterances[i];
    block += fmt::format("\n[{}] {}~{}ms · {}", i, u.start_ms, u.end_ms, text::strip(u.text));
  }
  return block;
}

} // namespace

long long round_half_even(double value) {
  double whole = std::floor(value);
  const double fraction = value - whole;
  // Ties go to the even neighbour: 2.5 gives 2 and 3.5 gives 4; -0.5 floors to -1 with fraction
  // 0.5, and -1 is odd, so it gives 0.
  if (fraction > 0.5 || (fraction == 0.5 && std::fmod(whole, 2.0) != 0.0)) whole += 1.0;
  return static_cast<long long>(whole);
}

long long requested_cover_ms(double cover_seconds) {
  // NaN or infinite settings mean no reservation at all.
  if (!std::isfinite(cover_seconds)) return 0;
  // 3.2 s gives 3200 ms; a negative setting is clamped to 0.
  return std::max(0LL, round_half_even(cover_seconds * 1000.0));
}

SceneCountRange suggested_scene_range(long long audio_ms, std::size_t candidates) {
  const long long n = static_cast<long long>(candidates);
  const long long by_target =
      std::max(1LL, round_half_even(static_cast<double>(audio_ms) / TARGET_SCENE_MS));
  // Example with 300000 ms and 8 candidates: by_target is 6, lo is max(4, 6 - 2) = 4, hi is
  // min(10, 11, 24) = 10, giving [4, 10].
  long long lo = std::max<long long>(MIN_SCENE_COUNT, std::min(n, by_target) - 2);
  const long long hi = std::min({std::max(n + 2, by_target + 1),
                                 std::max(static_cast<long long>(std::floor(1.25 * n)) + 1, n + 2),
                                 static_cast<long long>(MAX_SCENE_COUNT)});
  // Needed when there are very few candidates: 0 candidates give lo 4 but hi 2, so the range
  // becomes [2, 2].
  lo = std::min(lo, hi);
  return {static_cast<int>(lo), static_cast<int>(hi)};
}

SceneCountRange capped_to_candidates(SceneCountRange range, std::size_t candidates) {
  // [4, 10] with 8 candidates becomes [4, 8]; with 2 candidates hi drops to 2 and lo follows it to
  // 2.
  range.hi = std::min(range.hi, static_cast<int>(std::min<std::size_t>(candidates, INT_MAX)));
  range.lo = std::min(range.lo, range.hi);
  return range;
}

long long fit_reservation(long long cover_ms, long long audio_ms, std::size_t candidates) {
  const long long budget = static_cast<long long>(candidates) * MIN_SCENE_MS;
  // Every candidate needs MIN_SCENE_MS after the reservation; only when the window already exceeds
  // that budget is the reservation kept.
  if (audio_ms - cover_ms > budget) return cover_ms;
  // Scaled as a ratio and truncated, so that a shrunk reservation never eats into the budget.
  const double ratio = static_cast<double>(std::max(audio_ms - budget, 0LL)) /
                       static_cast<double>(std::max(cover_ms, 1LL));
  // The result is about audio_ms minus the budget, floored at 0: cover 10000, audio 45000 and 8
  // candidates give a budget of 40000, ratio 0.5, so 5000; with audio 40000 it is 0. max(cover_ms,
  // 1) avoids dividing by zero when no reservation was asked for.
  return static_cast<long long>(static_cast<double>(cover_ms) * ratio);
}

int window_capacity(long long window_ms) {
  const long long fit = window_ms <= 0
                            ? MIN_SCENE_COUNT
                            : std::max<long long>(MIN_SCENE_COUNT, window_ms / MIN_SCENE_MS);
  // A 60000 ms window holds 12, 12000 ms still gives the floor of 4, and 200000 ms is capped at
  // 24.
  return static_cast<int>(std::min<long long>(fit, MAX_SCENE_COUNT));
}

std::vector<PlannedScene> rule_based_plan(std::size_t utterances,
                                          const std::vector<std::string>& candidates) {
  std::vector<PlannedScene> plan;
  const long long u = static_cast<long long>(utterances);
  const long long n = static_cast<long long>(candidates.size());
  long long previous = -1;
  for (long long i = 0; i < n; ++i) {
    // Even spread by integer division: 10 utterances and 4 candidates start at 0, 2, 5 and 7.
    long long start = i * u / n;
    // With more candidates than utterances the later starts all settle on the last utterance, e.g.
    // 2 utterances and 4 candidates give 0, 1, 1, 1; with no utterances they become -1.
    // normalise_spans repairs both.
    if (i > 0 && start <= previous) start = std::min(previous + 1, u - 1);
    plan.push_back({start, text::strip(candidates[static_cast<std::size_t>(i)])});
    previous = start;
  }
  return plan;
}

std::vector<PlannedScene> merge_plan(const std::vector<PlannedScene>& plan, std::size_t target) {
  // A target of 0 or a plan already small enough is returned unchanged.
  if (target == 0 || plan.size() <= target) return plan;
  const double size = static_cast<double>(plan.size()) / static_cast<double>(target);
  std::vector<PlannedScene> merged;
  merged.reserve(target);
  for (std::size_t i = 0; i < target; ++i) {
    // Chunk starts are scaled positions: 10 scenes merged to 4 use a chunk size of 2.5 and keep
    // scenes 0, 2, 5 and 7.
    const auto first = static_cast<std::size_t>(std::floor(static_cast<double>(i) * size));
    merged.push_back(plan[std::min(first, plan.size() - 1)]);
  }
  return merged;
}

std::vector<PlannedScene> coerce_full_plan(const Json& items,
                                           const std::vector<std::string>& candidates,
                                           std::size_t utterances) {
  const auto wanted = stripped(candidates);
  const long long n = static_cast<long long>(wanted.size());
  std::vector<PlannedScene> plan;
  long long previous_start = -1;
  // Candidate numbers are 1-based, so starting from 0 lets candidate 1 come first.
  long long previous_number = 0;
  // An empty scene list yields an empty plan rather than a rejection.
  for (const auto& item : items) {
    const long long start = read_start(item, utterances, previous_start);
    const Json* chosen = first_with_value(item, {"candidate_index", "scene_index", "ref"});
    std::optional<long long> number = chosen ? json_integer(*chosen) : std::nullopt;
    // Without a usable number, the item's prompt must equal a candidate exactly after stripping;
    // any rewritten text rejects the whole plan.
    if (!number) {
      auto prompt = item.find("prompt");
      if (prompt != item.end() && prompt->is_string()) {
        const auto found =
            std::find(wanted.begin(), wanted.end(), text::strip(prompt->get<std::string>()));
        if (found == wanted.end()) throw PlanRejected("LLM 擅自改写了候选 prompt");
        number = (found - wanted.begin()) + 1;
      }
    }
    if (!number || *number < 1 || *number > n)
      throw PlanRejected("LLM 返回的 candidate_index 非法: " + shown(item));
    // Numbers must strictly increase, so candidates may be skipped but never repeated or
    // reordered.
    if (*number <= previous_number)
      throw PlanRejected("LLM 返回的 candidate_index 重复或倒序: " + shown(item));
    plan.push_back({start, wanted[static_cast<std::size_t>(*number - 1)]});
    previous_start = start;
    previous_number = *number;
  }
  return plan;
}

std::vector<PlannedScene> coerce_timing_plan(const Json& items,
                                             const std::vector<std::string>& candidates,
                                             std::size_t utterances) {
  // A non-array reply is reported as 0 items.
  if (!items.is_array() || items.size() != candidates.size())
    throw PlanRejected(fmt::format("timing_only 要求 {} 段，LLM 返回 {} 段", candidates.size(),
                                   items.is_array() ? items.size() : 0));
  std::vector<PlannedScene> plan;
  long long previous = -1;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Items are matched to candidates by array position; no index field in them is read.
    previous = read_start(items[i], utterances, previous);
    plan.push_back({previous, text::strip(candidates[i])});
  }
  return plan;
}

std::vector<Span> normalise_spans(const std::vector<PlannedScene>& plan,
                                  const std::vector<Utterance>& utterances, long long cover_ms,
                                  long long audio_ms) {
  const std::size_t p = plan.size();
  if (p == 0) return {};
  const long long u = static_cast<long long>(utterances.size());
  std::vector<long long> starts(p);
  long long previous = -1;
  for (std::size_t i = 0; i < p; ++i) {
    long long index = plan[i].start_utterance_index;
    if (index < 0 || index >= u)
      index = std::min(std::max(previous + 1, 0LL), std::max(u - 1, 0LL));
    if (i > 0 && index <= previous) index = std::min(previous + 1, u - 1);
    previous = index;
    // Only false when there are no utterances; those scenes then start at the cover reservation.
    const bool readable = index >= 0 && index < u;
    starts[i] =
        i == 0 || !readable ? cover_ms : utterances[static_cast<std::size_t>(index)].start_ms;
  }
  // The first scene always begins at the reservation, not at its utterance's time.
  starts[0] = cover_ms;

  // The latest start for scene i that still leaves MIN_SCENE_MS to it and to every later scene
  // before audio_ms.
  const auto left_after = [&](std::size_t i) {
    return audio_ms - MIN_SCENE_MS * static_cast<long long>(p - i);
  };
  for (std::size_t i = 1; i < p; ++i) {
    starts[i] = std::max(starts[i], starts[i - 1] + MIN_SCENE_MS);
    if (starts[i] >= left_after(i)) starts[i] = left_after(i);
  }
  // The backward pass makes room before capped starts, and may pull the first start below
  // cover_ms.
  for (std::size_t i = p - 1; i >= 1; --i)
    if (starts[i - 1] > starts[i] - MIN_SCENE_MS) starts[i - 1] = starts[i] - MIN_SCENE_MS;
  // Example: audio 20000, cover 10000, three scenes. The forward pass gives 10000, 10000, 15000;
  // the backward pass moves the first to 5000; this reset and second forward pass give 10000,
  // 15000, 20000.
  if (starts[0] != cover_ms) {
    starts[0] = cover_ms;
    for (std::size_t i = 1; i < p; ++i)
      starts[i] = std::max(starts[i], starts[i - 1] + MIN_SCENE_MS);
  }

  std::vector<Span> spans(p);
  for (std::size_t i = 0; i < p; ++i)
    spans[i] = {starts[i], i + 1 < p ? starts[i + 1] : audio_ms};
  // A span that is still too short is lengthened and pushes the next start along.
  for (std::size_t i = 0; i < p; ++i) {
    if (spans[i].end_ms - spans[i].start_ms >= MIN_SCENE_MS) continue;
    spans[i].end_ms = spans[i].start_ms + MIN_SCENE_MS;
    if (i + 1 < p && spans[i + 1].start_ms < spans[i].end_ms)
      spans[i + 1].start_ms = spans[i].end_ms;
  }
  Span& last = spans.back();
  // The last span always ends at audio_ms; pulling its start back can overlap the previous span.
  // In the example above the last span becomes [15000, 20000], the same as the second.
  last.end_ms = audio_ms;
  if (last.end_ms - last.start_ms < MIN_SCENE_MS) last.start_ms = audio_ms - MIN_SCENE_MS;
  return spans;
}

std::vector<TimedScene> split_long_scenes(const std::vector<TimedScene>& scenes,
                                          const std::vector<Utterance>& utterances) {
  std::vector<long long> starts;
  starts.reserve(utterances.size());
  for (const auto& u : utterances)
    starts.push_back(u.start_ms);
  // Cut points are searched in time order even if the cues are not.
  std::stable_sort(starts.begin(), starts.end());

  std::vector<TimedScene> out;
  for (const auto& scene : scenes) {
    const long long end = scene.span.end_ms;
    long long cursor = scene.span.start_ms;
    while (end - cursor > MAX_SCENE_MS) {
      const long long target = cursor + MAX_SCENE_MS;
      long long cut = std::min(target, end);
      // The cut is the last utterance start after cursor + MIN_SCENE_MS and no later than the
      // target, so every piece but the last lasts more than MIN_SCENE_MS. Example: scene 0–200000
      // with starts 40000, 85000, 100000 and 170000 is cut at 85000 and 170000, giving 85 s, 85 s
      // and 30 s.
      for (const long long start : starts) {
        if (start <= cursor + MIN_SCENE_MS) continue;
        if (start > target) break;
        cut = start;
      }
      if (cut <= cursor + MIN_SCENE_MS) cut = std::min(cursor + MAX_SCENE_MS, end);
      out.push_back({{cursor, cut}, scene.prompt});
      cursor = cut;
    }
    // A scene with zero or negative length adds nothing.
    if (end > cursor) out.push_back({{cursor, end}, scene.prompt});
  }
  return out;
}

ChatMessages full_plan_messages(const PlanningInput& input, SceneCountRange range) {
  ChatMessages m;
  // Doubled braces are literal braces for the JSON example; lo and hi are filled by name.
  m.system = fmt::format(
      "你是一名视频剪辑助手，负责决定一期播客视频里每张场景图从哪句话开始出现。\n"
      "你会收到：\n"
      "1. 候选场景图提示词列表（编号从 1 起）：这是撰稿人写好的版本，已带有频道的画面风格、"
      "字段结构、配色、页眉和免责声明；\n"
      "2. SRT 字幕 utterance 列表：按时间正序排列，下标从 0 起；\n"
      "3. 可能附带的口播原稿：只用来帮助你理解叙事节奏。\n"
      "规则：\n"
      "- 按叙事节拍把字幕切成 K 段，K 由你在 [{lo}, {hi}] 之间自行决定；每段理想时长 30–90 秒"
      "（以约 50 秒为基准），任何一段都不得超过 90 秒；\n"
      "- 为每段选一个起始 utterance 下标 start_utterance_index，从 0 起严格递增；最后一段不得从"
      "最后两条 utterance 之一开始；\n"
      "- 每段只输出所用候选的编号 candidate_index（从 1 起），绝不输出提示词文案，程序会把候选"
      "文案逐字回填；\n"
      "- 可以舍弃与口播摘要已不相符的候选，但 candidate_index 必须严格递增、不得重复；\n"
      "- 不得新增、拆分或改写候选：宁可让一张完整的图多停留一会儿，也不要把某句口播改写成新的"
      "提示词；\n"
      "- 第一段通常覆盖开场钩子，从 utterance 0 或前两三条之一开始。\n"
      "不要任何解释，不要 Markdown，只输出严格的 JSON 对象：\n"
      "{{\"scenes\":[{{\"candidate_index\":<int>,\"start_utterance_index\":<int>}},...]}}\n"
      "scenes 的长度必须在 [{lo}, {hi}] 之内。",
      fmt::arg("lo", range.lo), fmt::arg("hi", range.hi));

  std::string first = input_header(input);
  // The model may choose fewer scenes than there are candidates.
  first += fmt::format("\n候选场景图共 {} 张（只能从中按原顺序选取，K 不必等于此数）。",
                       input.candidates.size());
  first += fmt::format("\n建议切片数量区间：[{}, {}]。", range.lo, range.hi);
  append_dialogue(first, input);
  m.user = first + "\n\n" +
           candidate_block(input, "候选场景图列表（编号 1 起；最终文案由程序逐字回填）：") +
           "\n\n" + utterance_block(input);
  return m;
}

ChatMessages timing_plan_messages(const PlanningInput& input) {
  const std::size_t k = input.candidates.size();
  ChatMessages m;
  m.system = fmt::format(
      "你是一名视频剪辑助手。本期视频的场景图已固定为 {k} 张，文案已经锁定，你只决定每张图从哪条"
      "字幕 utterance 开始出现。\n"
      "你会收到：场景图列表（编号从 1 起）、按时间正序排列的 SRT 字幕 utterance 列表（下标从 0 "
      "起），"
      "以及可能附带的口播原稿（只用来帮助你理解叙事节奏）。\n"
      "规则：\n"
      "- 必须恰好输出 {k} 段，与场景图编号 1..{k} 一一对应；不得合并、拆分、新增或删除场景；\n"
      "- 不得改写提示词，输出里也不要包含任何提示词；\n"
      "- start_utterance_index 从 0 起严格递增，且必须落在字幕下标范围之内；\n"
      "- 第一张图覆盖开场，起点通常是 0；\n"
      "- 最后一张图要给结尾留出时间，最后两条 utterance 不得单独开启一张图。\n"
      "不要任何解释，不要 Markdown，只输出严格的 JSON 对象：\n"
      "{{\"scenes\":[{{\"index\":<1起的场景编号>,\"start_utterance_index\":<int>}},...]}}",
      fmt::arg("k", k));

  std::string first = input_header(input);
  // The positional {0} repeats the fixed scene count three times.
  first += fmt::format(
      "\n场景图固定 {0} 张，输出必须恰好 {0} 段，按编号 1..{0} 与下方列表一一对应。", k);
  append_dialogue(first, input);
  m.user = first + "\n\n" +
           candidate_block(input,
                           "场景图列表（编号 1 起，文案已锁定，仅供你判断每张图覆盖哪段口播）：") +
           "\n\n" + utterance_block(input);
  return m;
}

bool scenes_match_candidates_one_to_one(const Json& scenes,
                                        const std::vector<std::string>& candidates) {
  if (!scenes.is_array() || scenes.size() != candidates.size()) return false;
  for (const auto& scene : scenes)
    if (!scene.is_object()) return false;
  // Scenes are compared in the order storage::objects_by_index returns, against candidates by
  // position, both sides stripped.
  const auto ordered = storage::objects_by_index(scenes);
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    auto prompt = ordered[i]->find("prompt");
    if (prompt == ordered[i]->end() || !prompt->is_string()) return false;
    if (text::strip(prompt->get<std::string>()) != text::strip(candidates[i])) return false;
  }
  return true;
}

Json timeline_json(long long audio_ms, long long cover_ms, const std::vector<TimedScene>& scenes) {
  Json out = Json::object();
  out["audio_duration_ms"] = audio_ms;
  out["cover_duration_ms"] = cover_ms;
  Json list = Json::array();
  for (std::size_t i = 0; i < scenes.size(); ++i) {
    Json scene = Json::object();
    // Written indices are 1-based.
    scene["index"] = i + 1;
    scene["start_ms"] = scenes[i].span.start_ms;
    scene["end_ms"] = scenes[i].span.end_ms;
    scene["prompt"] = scenes[i].prompt;
    list.push_back(std::move(scene));
  }
  out["scenes"] = std::move(list);
  return out;
}

std::string scene_lengths_text(const std::vector<TimedScene>& scenes) {
  std::vector<std::string> parts;
  parts.reserve(scenes.size());
  for (const auto& scene : scenes)
    parts.push_back(fmt::format(
        "{:.1f}", static_cast<double>(scene.span.end_ms - scene.span.start_ms) / 1000.0));
  return text::join(parts, ", ");
}

} // namespace tellvane::visuals::timeline
