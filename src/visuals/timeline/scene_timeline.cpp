/*
 * Builds the scene timeline JSON that places each scene prompt on the audio's clock, after an
 * opening cover span. A cached file is reused when it is not older than the subtitles, its cover
 * duration equals the requested one and its prompts still fit the candidates. Otherwise the audio
 * length and subtitle cues are loaded, a plan is asked of the chat model and coerced, with
 * rule_based_plan as the fallback on every failure path. In full mode the plan is merged down to
 * the window's capacity, spans are normalised against the cues, and long scenes are split before
 * the file is written.
 */
#include "visuals/timeline/scene_timeline.h"

#include "authoring/chat_client.h"
#include "production/media_tools.h"
#include "storage/config.h"
#include "storage/scene_timeline_file.h"
#include "storage/subtitle_file.h"
#include "support/console.h"
#include "support/error.h"
#include "support/json_file.h"
#include "support/native_file.h"
#include "support/text.h"
#include "visuals/timeline/scene_timeline_rules.h"

#include <fmt/format.h>

namespace tellvane::visuals {

using namespace timeline;
namespace chat = authoring::chat;

namespace {

void log(const std::string& line) {
  console::print(line);
}

long long modified_ns(const fs::path& path) {
  return files::modified_time_ns(path);
}

// A missing or non-numeric field reads as 0. A fractional value is truncated: 2999.9 becomes 2999.
long long cached_cover_ms(const Json& timeline) {
  auto it = timeline.find("cover_duration_ms");
  if (it == timeline.end() || !it->is_number()) return 0;
  if (it->is_number_float()) return static_cast<long long>(it->get<double>());
  return it->get<long long>();
}

// Whether the file at `output_path` can stand for this build. Logs why a fresh file is not used.
bool reuse_cached(const fs::path& output_path, const fs::path& srt_path,
                  const std::vector<std::string>& candidates, long long expected_cover_ms,
                  TimelineMode mode) {
  const auto cached = storage::load_scene_timeline(output_path);
  // A file that fails to load or has no scenes is never reused.
  if (!cached || (*cached)["scenes"].empty()) return false;
  // Either time missing counts as 0 for both, which never passes: a cache we cannot date is
  // never trusted over the subtitles.
  long long cache_time = modified_ns(output_path);
  long long srt_time = modified_ns(srt_path);
  if (cache_time == 0 || srt_time == 0) cache_time = srt_time = 0;
  // A cache written at the same instant as the subtitles passes; only a strictly older one is
  // rebuilt.
  if (srt_time <= 0 || cache_time < srt_time) return false;

  const Json& scenes = (*cached)["scenes"];
  const long long cover_ms = cached_cover_ms(*cached);
  // Timing-only mode needs the cached scenes to match the candidates one to one. Full mode accepts
  // scenes that follow the candidates, since the model may merge or reorder them there.
  const bool prompts_match = mode == TimelineMode::timing_only
                                 ? scenes_match_candidates_one_to_one(scenes, candidates)
                                 : storage::scenes_follow_candidates(scenes, candidates);
  if (cover_ms == expected_cover_ms && prompts_match) {
    log(fmt::format("  [scene_timeline] 已存在且新于 SRT，跳过重算: {} ({} 段)",
                    output_path.string(), scenes.size()));
    return true;
  }
  // When both checks fail, only the cover change is logged.
  if (cover_ms != expected_cover_ms)
    log(fmt::format("  [scene_timeline] cover 配置已变 ({}→{}ms)，重算时间轴", cover_ms,
                    expected_cover_ms));
  else
    log("  [scene_timeline] 缓存提示词不再匹配当前 content.md 候选，重算时间轴");
  return false;
}

// The model's scene list, or nothing after logging why there is none.
std::optional<Json> ask_model(const chat::ChatSettings& settings, const ChatMessages& messages) {
  chat::ChatRequest request;
  request.messages = Json::array({Json{{"role", "system"}, {"content", messages.system}},
                                  Json{{"role", "user"}, {"content", messages.user}}});
  request.max_tokens = chat::SCRIPT_MAX_TOKENS;
  request.json_object = true;
  // Asks for a JSON object, so the reply can be parsed directly by read_json_reply below.
  request.thinking = true;
  std::string reply;
  try {
    reply = chat::ChatClient(settings).complete(request).text();
  } catch (const chat::ChatServiceError& e) {
    // HTTP 402 gets its own message pointing to a top-up. Every failure returns nothing so the
    // caller falls back to the rule-based plan instead of failing the build.
    if (e.status() == 402)
      log(fmt::format("  [scene_timeline] DeepSeek 账户余额不足（HTTP 402），请前往 {} "
                      "充值；本次改用兜底分镜方案。",
                      chat::DEEPSEEK_TOP_UP_URL));
    else
      log(fmt::format("  [scene_timeline] DeepSeek 调用失败: {}", e.what()));
    return std::nullopt;
  } catch (const std::exception& e) {
    log(fmt::format("  [scene_timeline] DeepSeek 调用失败: {}", e.what()));
    return std::nullopt;
  }
  // A blank reply returns without logging here; plan_scenes logs the fallback.
  if (text::is_blank(reply)) return std::nullopt;
  const auto parsed = chat::read_json_reply(reply);
  if (!parsed || !parsed->is_object()) {
    log(fmt::format("  [scene_timeline] LLM 响应不是 JSON 对象: {}", text::cp_cut(reply, 120)));
    return std::nullopt;
  }
  auto scenes = chat::timeline_plan_scenes(*parsed);
  if (!scenes) log("  [scene_timeline] LLM 响应缺少 scenes 数组");
  return scenes;
}

std::vector<PlannedScene> plan_scenes(const PlanningInput& input, TimelineMode mode) {
  // A lambda so the rule-based plan is computed only on the paths that fall back to it.
  const auto rules = [&] { return rule_based_plan(input.utterances.size(), input.candidates); };
  const auto settings = chat::ChatSettings::from_config();
  if (!settings.available()) {
    log("  [scene_timeline] 未配置 DEEPSEEK_API_KEY，使用规则法");
    return rules();
  }
  const std::size_t n = input.candidates.size();
  const SceneCountRange suggested = suggested_scene_range(input.audio_ms, n);
  // Full mode sends the suggested scene-count range capped by the candidate count; timing-only
  // mode sends no range.
  const auto items =
      ask_model(settings, mode == TimelineMode::full
                              ? full_plan_messages(input, capped_to_candidates(suggested, n))
                              : timing_plan_messages(input));
  if (!items) {
    log("  [scene_timeline] LLM 返回为空，回退到规则法");
    return rules();
  }
  std::vector<PlannedScene> plan;
  try {
    plan = mode == TimelineMode::full
               ? coerce_full_plan(*items, input.candidates, input.utterances.size())
               : coerce_timing_plan(*items, input.candidates, input.utterances.size());
  } catch (const PlanRejected& e) {
    log(fmt::format("  [scene_timeline] LLM 输出不合规，回退到规则法：{}", e.what()));
    return rules();
  }
  // A count outside the suggested range is only logged; the model's plan is still used as it is.
  if (mode == TimelineMode::full) {
    const auto count = static_cast<long long>(plan.size());
    if (count < suggested.lo || count > suggested.hi)
      log(fmt::format("  [scene_timeline] LLM 返回 {} 段，超出建议区间 [{}, {}]，但仍按其结果落地",
                      count, suggested.lo, suggested.hi));
    if (plan.size() != n)
      log(fmt::format("  [scene_timeline] LLM 重排：候选 {} 段 → 最终 {} 段", n, plan.size()));
  }
  return plan;
}

} // namespace

fs::path build_scene_timeline(const fs::path& audio_path, const fs::path& srt_path,
                              const std::vector<std::string>& scene_prompts,
                              const fs::path& output_path, std::optional<double> cover_duration,
                              const std::vector<std::string>& dialogue_lines,
                              TimelineMode align_mode, bool force) {
  // Reloads the runtime config first, so the cover duration and chat settings read below reflect
  // the current configuration.
  config::reload_runtime_config();
  if (scene_prompts.empty()) throw Error(ErrorKind::invalid, "scene_prompts 为空，无法生成时间轴");
  std::error_code ec;
  if (!fs::exists(srt_path, ec))
    throw Error(ErrorKind::not_found, "SRT 不存在: " + srt_path.string());

  if (!cover_duration) {
    const auto settings = config::settings();
    // With no settings loaded, the default Settings value supplies the cover duration.
    cover_duration = settings ? settings->COVER_DURATION : config::Settings{}.COVER_DURATION;
  }
  const long long expected_cover_ms = requested_cover_ms(*cover_duration);
  // force skips the cache check entirely; otherwise a reusable file returns before the audio is
  // even measured.
  if (!force && fs::exists(output_path, ec) &&
      reuse_cached(output_path, srt_path, scene_prompts, expected_cover_ms, align_mode))
    return output_path;

  const auto measured = production::media::audio_duration_ms(audio_path);
  if (!measured || *measured <= 0)
    throw Error(ErrorKind::invalid, "无法获取音频时长: " + audio_path.string());
  const long long audio_ms = *measured;
  const auto utterances = storage::load_subtitle_cues(srt_path);
  if (utterances.empty()) throw Error(ErrorKind::invalid, "SRT 解析为空: " + srt_path.string());

  const std::size_t n = scene_prompts.size();
  // The cover reservation actually used comes from fit_reservation and can differ from the
  // requested one; the window in the log starts at this value.
  const long long cover_ms = fit_reservation(expected_cover_ms, audio_ms, n);
  log(fmt::format("  [scene_timeline] 候选 N={} 张, audio={}ms, 窗口=[{}, {}]ms, utterances={}", n,
                  audio_ms, cover_ms, audio_ms, utterances.size()));

  const PlanningInput input{audio_ms, cover_ms, scene_prompts, utterances, dialogue_lines};
  auto plan = plan_scenes(input, align_mode);

  if (align_mode == TimelineMode::full) {
    const int max_fit = window_capacity(audio_ms - cover_ms);
    // Full mode only: a plan with more scenes than the window can hold is merged down to that
    // capacity.
    if (plan.size() > static_cast<std::size_t>(max_fit)) {
      log(fmt::format("  [scene_timeline] 计划 {} 段超出窗口上限 {}，合并为 {} 段（每段至少 5s）",
                      plan.size(), max_fit, max_fit));
      plan = merge_plan(plan, static_cast<std::size_t>(max_fit));
    }
  }

  const auto spans = normalise_spans(plan, utterances, cover_ms, audio_ms);
  std::vector<TimedScene> scenes;
  scenes.reserve(spans.size());
  // Pairs each span with the plan entry at the same position, so the plan order decides which
  // prompt each time range gets.
  for (std::size_t i = 0; i < spans.size(); ++i)
    scenes.push_back({spans[i], plan[i].prompt});
  // Splitting long scenes happens only in full mode; timing-only keeps exactly one scene per
  // planned entry.
  if (align_mode == TimelineMode::full) scenes = split_long_scenes(scenes, utterances);

  json_file::write(output_path, timeline_json(audio_ms, cover_ms, scenes));
  log(fmt::format("  [scene_timeline] 写出 {}，共 {} 段，每张时长 (s): {}", output_path.string(),
                  scenes.size(), scene_lengths_text(scenes)));
  return output_path;
}

} // namespace tellvane::visuals
