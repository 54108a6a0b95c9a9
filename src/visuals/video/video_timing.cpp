/*
 * Decides how long the cover and each scene last, either from a scene_timeline.json whose scenes
 * match the pictures and pass its checks or by splitting the audio evenly, then places highlights
 * on scenes and cuts the frame entries where subtitles change. timeline_timing returns no value on
 * any file it does not accept, leaving the choice of even_split to its caller.
 */
#include "visuals/video/video_timing.h"

#include "support/console.h"
#include "support/files.h"
#include "support/json.h"

#include <algorithm>
#include <fmt/format.h>
#include <numeric>

namespace tellvane::visuals {

double VideoTiming::scenes_total() const {
  return std::accumulate(scenes.begin(), scenes.end(), 0.0);
}

double VideoTiming::scene_start(std::size_t i) const {
  // Sums the earlier scenes on every call, so a loop over scenes costs quadratic time.
  return cover + std::accumulate(scenes.begin(), scenes.begin() + static_cast<long>(i), 0.0);
}

VideoTiming even_split(double audio_seconds, int scene_count, double cover_setting) {
  const int n = std::max(scene_count, 0);
  VideoTiming timing;
  // No audio or no scenes gives cover 0 and zero-length scenes; a negative scene_count counts as
  // none.
  if (audio_seconds <= 0 || n == 0) {
    timing.scenes.assign(static_cast<std::size_t>(n), 0.0);
    return timing;
  }
  double cover = std::max(cover_setting, 0.0);
  const double minimum_scenes = MIN_EVEN_SCENE_SECONDS * n;
  // When the cover would leave the scenes less than their minimum, it shrinks to the slack; a
  // positive slack raises it to MIN_SHORT_AUDIO_COVER_SECONDS, and the second min keeps that floor
  // from passing the slack.
  if (cover + minimum_scenes > audio_seconds) {
    const double usable = std::max(audio_seconds - minimum_scenes, 0.0);
    cover = std::max(std::min(cover, usable), usable > 0 ? MIN_SHORT_AUDIO_COVER_SECONDS : 0.0);
    cover = std::min(cover, usable);
  }
  timing.cover = cover;
  // Scenes never go below MIN_EVEN_SCENE_SECONDS, so with audio too short for that the total runs
  // past the audio.
  timing.scenes.assign(static_cast<std::size_t>(n),
                       std::max(audio_seconds - cover, minimum_scenes) / n);
  return timing;
}

std::optional<VideoTiming> timeline_timing(const fs::path& timeline_path, int scene_count) {
  const auto content = files::read_text(timeline_path);
  if (!content) {
    console::print(
        fmt::format("  scene_timeline.json 不存在，回退到均分: {}", timeline_path.string()));
    return std::nullopt;
  }
  Json data;
  try {
    data = Json::parse(*content);
  } catch (const std::exception& e) {
    console::print(fmt::format("  警告：scene_timeline.json 解析失败，回退到均分: {}", e.what()));
    return std::nullopt;
  }
  const Json* scenes = data.is_object() && data.contains("scenes") && data["scenes"].is_array()
                           ? &data["scenes"]
                           : nullptr;
  if (!scenes || static_cast<int>(scenes->size()) != scene_count) {
    console::print(
        fmt::format("  警告：scene_timeline.json 的场景数 {} 与图片数量 {} 不一致，回退到均分",
                    scenes ? std::to_string(scenes->size()) : std::string("N/A"), scene_count));
    return std::nullopt;
  }
  const auto audio_it = data.find("audio_duration_ms");
  const bool has_audio = audio_it != data.end() && audio_it->is_number() &&
                         !audio_it->is_boolean() && audio_it->get<double>() > 0;
  if (!has_audio) {
    console::print("  警告：scene_timeline.json 缺少 audio_duration_ms，回退到均分");
    return std::nullopt;
  }
  const double audio_ms = audio_it->get<double>();

  std::vector<std::pair<long long, long long>> spans;
  for (const auto& scene : *scenes) {
    // A scene that is not an object, lacks integer times, starts below 0, or ends at or before its
    // start rejects the file without a message.
    if (!scene.is_object()) return std::nullopt;
    const auto start = scene.find("start_ms");
    const auto end = scene.find("end_ms");
    if (start == scene.end() || end == scene.end() || !start->is_number_integer() ||
        !end->is_number_integer())
      return std::nullopt;
    const long long s = start->get<long long>();
    const long long e = end->get<long long>();
    if (spans.empty() && s < 0) return std::nullopt;
    // Gaps between scenes are allowed, overlaps are not.
    if (!spans.empty() && s < spans.back().second) {
      console::print("  警告：scene_timeline.json 时间未严格递增，回退到均分");
      return std::nullopt;
    }
    if (e <= s) return std::nullopt;
    spans.emplace_back(s, e);
  }
  if (spans.empty()) return std::nullopt;

  VideoTiming timing;
  // Spans 1000–4000 and 5000–9000 with audio 10000 ms: cover 1.0, scenes 3.0 and 4.0 + 1.0. The
  // gap between scenes is dropped, so this timing totals 9 s.
  timing.cover = std::max(static_cast<double>(spans.front().first) / 1000.0, 0.0);
  for (const auto& [s, e] : spans)
    timing.scenes.push_back(static_cast<double>(e - s) / 1000.0);
  timing.scenes.back() +=
      std::max(0.0, audio_ms - static_cast<double>(spans.back().second)) / 1000.0;
  return timing;
}

std::vector<std::string> assign_highlights(const VideoTiming& timing,
                                           const std::vector<std::string>& highlights) {
  const std::size_t n = timing.scenes.size();
  std::vector<std::string> assigned(n);
  if (n == 0 || highlights.empty()) return assigned;
  std::vector<bool> taken(n, false);
  const double first = timing.cover;
  // Total 20 s, cover 2, three highlights: parts of 6 s with middles 5, 11 and 17; each goes to
  // the scene holding its middle, or scene n - 1 when none does.
  const double part = (timing.total() - first) / static_cast<double>(highlights.size());
  for (std::size_t k = 0; k < highlights.size(); ++k) {
    const double middle = first + part * (static_cast<double>(k) + 0.5);
    std::size_t scene = n - 1;
    for (std::size_t i = 0; i < n; ++i) {
      const double start = timing.scene_start(i);
      if (start <= middle && middle < start + timing.scenes[i]) {
        scene = i;
        break;
      }
    }
    // A taken scene passes the highlight to the next free later scene; the search stops at the
    // last scene, which then gets it whether taken or not.
    while (scene + 1 < n && taken[scene])
      ++scene;
    assigned[scene] = highlights[k];
    taken[scene] = true;
  }
  return assigned;
}

std::vector<FrameEntry> cut_at_subtitles(const std::vector<FrameEntry>& entries,
                                         const std::vector<storage::SubtitleCue>& cues) {
  constexpr double kNegligible = 0.000001;
  std::vector<double> marks;
  for (const auto& cue : cues) {
    marks.push_back(cue.start_seconds());
    marks.push_back(cue.end_seconds());
  }
  std::sort(marks.begin(), marks.end());
  marks.erase(std::unique(marks.begin(), marks.end()), marks.end());

  auto text_at = [&](double t) -> std::string {
    for (const auto& cue : cues)
      if (cue.start_seconds() <= t && t < cue.end_seconds()) return cue.text;
    return {};
  };

  std::vector<FrameEntry> out;
  double t = 0;
  for (const auto& entry : entries) {
    const double begin = t;
    const double end = t + entry.seconds;
    t = end;
    // Each entry is cut at every cue start or end strictly inside it: an entry 0–4 s with a cue
    // 1.0–2.5 gives 0–1 without text, 1–2.5 with it, 2.5–4 without.
    std::vector<double> cuts = {begin};
    for (double mark : marks)
      if (mark > begin && mark < end) cuts.push_back(mark);
    cuts.push_back(end);
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
      const double length = cuts[i + 1] - cuts[i];
      if (length <= kNegligible) continue;
      // A slice shorter than a frame joins the previous slice of the same picture, keeping that
      // slice's text; on a new picture it stays a slice of its own.
      if (length < 1.0 / FRAME_RATE && !out.empty() && out.back().frame == entry.frame) {
        out.back().seconds += length;
        continue;
      }
      // The text is the first cue that covers the slice's middle.
      out.push_back({entry.frame, length, text_at((cuts[i] + cuts[i + 1]) / 2.0)});
    }
  }
  return out;
}

} // namespace tellvane::visuals
