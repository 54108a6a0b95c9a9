// libFuzzer target for the scene timeline: the file "audio/scene_timeline.json" (which the user
// may edit and an older version may have written) and the model's plan it is made from. The
// input is the file, then after a NUL the model's reply.

#include "authoring/chat_client.h"
#include "fuzz_support.h"
#include "storage/scene_timeline_file.h"
#include "support/files.h"
#include "support/text.h"
#include "visuals/timeline/scene_timeline_rules.h"

#include <algorithm>

namespace {

namespace timeline = tellvane::visuals::timeline;
using tellvane::fuzz::check;

const std::vector<std::string> CANDIDATES = {"港口的清晨", " 雨夜的街道 ", "山顶的日出", "图书馆",
                                             "海边的灯塔"};

std::vector<timeline::Utterance> utterances() {
  std::vector<timeline::Utterance> list;
  for (long long i = 0; i < 30; ++i)
    list.push_back({i * 4000, i * 4000 + 3500, "第" + std::to_string(i) + "句"});
  return list;
}

constexpr long long AUDIO_MS = 30 * 4000;
constexpr long long COVER_MS = 3000;

std::ptrdiff_t candidate_position(const std::string& prompt) {
  for (std::size_t i = 0; i < CANDIDATES.size(); ++i)
    if (tellvane::text::strip(CANDIDATES[i]) == prompt) return static_cast<std::ptrdiff_t>(i);
  return -1;
}

void check_file(std::string_view content) {
  const auto path = tellvane::fuzz::scratch_dir() / "scene_timeline.json";
  tellvane::fuzz::write_input(path, content);
  const auto loaded = tellvane::storage::load_scene_timeline(path);
  if (loaded) check(loaded->is_object() && loaded->at("scenes").is_array());

  if (const auto prompts = tellvane::storage::scene_prompts_from_timeline(path)) {
    check(loaded.has_value() && !prompts->empty());
    for (const auto& p : *prompts)
      check(!p.empty() && tellvane::text::strip(p) == p);
  }
  // A cached file is reused only when it follows the script's candidates in order.
  if (const auto prompts = tellvane::storage::scene_prompts_from_timeline(path, CANDIDATES)) {
    std::ptrdiff_t previous = -1;
    for (const auto& p : *prompts) {
      const auto position = candidate_position(p);
      check(position >= previous);
      previous = position;
    }
  }
  if (loaded) {
    const auto& scenes = loaded->at("scenes");
    const auto ordered = tellvane::storage::objects_by_index(scenes);
    check(ordered.size() == static_cast<std::size_t>(std::count_if(
                                scenes.begin(), scenes.end(),
                                [](const tellvane::Json& s) { return s.is_object(); })));
    if (timeline::scenes_match_candidates_one_to_one(scenes, CANDIDATES))
      check(tellvane::storage::scenes_follow_candidates(scenes, CANDIDATES));
  }
}

// A model plan is used only when it keeps the rules; then its scenes must cover the speech after
// the cover without a gap, each long enough to be seen and none longer than the cap.
void check_plan(std::string_view reply) {
  const auto plan = tellvane::authoring::chat::read_timeline_plan(reply);
  if (!plan) return;
  const auto items = *tellvane::authoring::chat::timeline_plan_scenes(*plan);
  const auto spoken = utterances();
  std::vector<timeline::PlannedScene> planned;
  try {
    planned = timeline::coerce_full_plan(items, CANDIDATES, spoken.size());
  } catch (const timeline::PlanRejected&) {
    try {
      planned = timeline::coerce_timing_plan(items, CANDIDATES, spoken.size());
    } catch (const timeline::PlanRejected&) {
      return;
    }
  }
  check(planned.size() <= CANDIDATES.size());
  long long previous_start = -1;
  std::ptrdiff_t previous_candidate = -1;
  for (const auto& scene : planned) {
    check(scene.start_utterance_index > previous_start);
    check(scene.start_utterance_index < static_cast<long long>(spoken.size()));
    previous_start = scene.start_utterance_index;
    const auto position = candidate_position(scene.prompt);
    check(position > previous_candidate);
    previous_candidate = position;
  }

  const auto spans = timeline::normalise_spans(planned, spoken, COVER_MS, AUDIO_MS);
  check(spans.size() == planned.size());
  if (spans.empty()) return;
  check(spans.front().start_ms == COVER_MS && spans.back().end_ms == AUDIO_MS);
  std::vector<timeline::TimedScene> scenes;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    check(spans[i].end_ms - spans[i].start_ms >= timeline::MIN_SCENE_MS);
    if (i + 1 < spans.size()) check(spans[i].end_ms == spans[i + 1].start_ms);
    scenes.push_back({spans[i], planned[i].prompt});
  }
  const auto pieces = timeline::split_long_scenes(scenes, spoken);
  check(pieces.front().span.start_ms == COVER_MS && pieces.back().span.end_ms == AUDIO_MS);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    check(pieces[i].span.end_ms - pieces[i].span.start_ms <= timeline::MAX_SCENE_MS);
    check(pieces[i].span.end_ms > pieces[i].span.start_ms);
    if (i + 1 < pieces.size()) check(pieces[i].span.end_ms == pieces[i + 1].span.start_ms);
  }
  const auto file = timeline::timeline_json(AUDIO_MS, COVER_MS, pieces);
  check(tellvane::storage::scenes_follow_candidates(file.at("scenes"), CANDIDATES));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = tellvane::fuzz::split_parts(tellvane::fuzz::as_text(data, size), 2);
  check_file(parts[0]);
  check_plan(parts[1]);
  return 0;
}
