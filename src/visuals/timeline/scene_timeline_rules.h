#pragma once

// The rules behind the scene timeline, free of files, processes and the network: how many scenes
// suit a length of speech, how the cover reservation gives way on short audio, what a model's
// plan must look like to be used, the rule-based plan that replaces it, and how plans become
// contiguous millisecond spans. scene_timeline.cpp does the I/O around them.

#include "storage/subtitle_file.h"
#include "support/json.h"
#include "visuals/timeline/timeline_mode.h"

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace tellvane::visuals::timeline {

inline constexpr long long MIN_SCENE_MS = 5000;
inline constexpr long long MAX_SCENE_MS = 90000;
inline constexpr long long TARGET_SCENE_MS = 50000;
inline constexpr int MIN_SCENE_COUNT = 4;
inline constexpr int MAX_SCENE_COUNT = 24;

using visuals::TimelineMode;
using Utterance = storage::SubtitleCue;

// A scene as planned: where it starts (a 0-based utterance index) and its candidate's text.
struct PlannedScene {
  long long start_utterance_index = 0;
  std::string prompt;

  bool operator==(const PlannedScene&) const = default;
};

struct Span {
  long long start_ms = 0;
  long long end_ms = 0;

  bool operator==(const Span&) const = default;
};

// A scene with its place on the clock, as written to the file.
struct TimedScene {
  Span span;
  std::string prompt;

  bool operator==(const TimedScene&) const = default;
};

struct SceneCountRange {
  int lo = 0;
  int hi = 0;

  bool operator==(const SceneCountRange&) const = default;
};

// A model plan that breaks a rule; what() is the reason logged before the rule-based plan takes
// over.
class PlanRejected : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Nearest whole number, ties to the even one.
long long round_half_even(double value);

// The reservation the settings ask for: seconds to whole milliseconds, never negative.
long long requested_cover_ms(double cover_seconds);

// How many scenes suit `audio_ms` of speech with `candidates` prompts to choose from.
SceneCountRange suggested_scene_range(long long audio_ms, std::size_t candidates);
// The range the `full` request asks for: no more scenes than candidates.
SceneCountRange capped_to_candidates(SceneCountRange range, std::size_t candidates);

// The opening reservation that still leaves every candidate its minimum length, as far as the
// audio allows (down to 0).
long long fit_reservation(long long cover_ms, long long audio_ms, std::size_t candidates);

// How many minimum-length scenes the window holds, within the scene-count bounds.
int window_capacity(long long window_ms);

// Candidates spread evenly over the utterances, in order.
std::vector<PlannedScene> rule_based_plan(std::size_t utterances,
                                          const std::vector<std::string>& candidates);

// Keeps the first scene of each of `target` consecutive chunks.
std::vector<PlannedScene> merge_plan(const std::vector<PlannedScene>& plan, std::size_t target);

// The model's scene list turned into a plan, or PlanRejected. `full`: candidates chosen by number
// (or, failing that, by an exact prompt), strictly in order. `timing_only`: one item per
// candidate, prompts taken by position.
std::vector<PlannedScene> coerce_full_plan(const Json& items,
                                           const std::vector<std::string>& candidates,
                                           std::size_t utterances);
std::vector<PlannedScene> coerce_timing_plan(const Json& items,
                                             const std::vector<std::string>& candidates,
                                             std::size_t utterances);

// Contiguous spans over [cover_ms, audio_ms] starting at the planned utterances, each at least
// MIN_SCENE_MS where the window allows it. When it does not, the spans overlap rather than fall
// outside the window.
std::vector<Span> normalise_spans(const std::vector<PlannedScene>& plan,
                                  const std::vector<Utterance>& utterances, long long cover_ms,
                                  long long audio_ms);

// Scenes longer than MAX_SCENE_MS cut at the last utterance start within each step, repeating
// their prompt.
std::vector<TimedScene> split_long_scenes(const std::vector<TimedScene>& scenes,
                                          const std::vector<Utterance>& utterances);

struct ChatMessages {
  std::string system;
  std::string user;
};

// What the model is told about the speech and the candidates.
struct PlanningInput {
  long long audio_ms = 0;
  long long cover_ms = 0;
  const std::vector<std::string>& candidates;
  const std::vector<Utterance>& utterances;
  const std::vector<std::string>& dialogue_lines;
};

ChatMessages full_plan_messages(const PlanningInput& input, SceneCountRange range);
ChatMessages timing_plan_messages(const PlanningInput& input);

// Whether a cached file's scenes still carry exactly the candidates, one per position.
bool scenes_match_candidates_one_to_one(const Json& scenes,
                                        const std::vector<std::string>& candidates);

// The file's object.
Json timeline_json(long long audio_ms, long long cover_ms, const std::vector<TimedScene>& scenes);

// "12.0, 5.5": each scene's length in seconds with one decimal.
std::string scene_lengths_text(const std::vector<TimedScene>& scenes);

} // namespace tellvane::visuals::timeline
