#pragma once

// Single-voice synthesis through the Volcengine seed-tts-2.0 unidirectional streaming service:
// the only one that takes a voice instruction (a director's note on tone and mood) for the
// episode and line by line. The dialogue is voiced in batches of consecutive lines that share
// an instruction, one request per batch, and the batches are joined into the same
// audio/podcast.mp3 the two-voice route writes. One synthesis at a time runs on the machine
// (a lock file under the data folder) to stay within the account's concurrency quota.
//
// Lines said to be printed go to standard output (the job's progress log); lines said to be
// logged go to the logger "SeedTTS".

#include "authoring/parse_topic.h"
#include "support/json.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tellvane::speech {

namespace fs = std::filesystem;

inline constexpr int SEEDTTS_MAX_ATTEMPTS = 3;
inline constexpr std::size_t SEEDTTS_DEFAULT_MAX_CHARS = 1500;
inline constexpr std::size_t SEEDTTS_MIN_MAX_CHARS = 200;
inline constexpr std::string_view SEEDTTS_DEFAULT_MODEL = "seed-tts-2.0-expressive";
inline constexpr std::string_view SEEDTTS_LOCK_FILE = ".seedtts.lock";

// The `X-Api-Resource-Id` a voice is sold under.
std::string resolve_resource_id(std::string_view voice);

// Text to voice with one instruction; an empty instruction means none.
struct SpeechSegment {
  std::string text;
  std::string instruction;

  bool operator==(const SpeechSegment&) const = default;
};

struct SingleVoicePlan {
  std::string default_instruction;     // the episode's, trimmed
  std::vector<SpeechSegment> segments; // one per spoken line
  std::vector<SpeechSegment> batches;  // one per request
  std::vector<std::string> replaced;   // moderated words, each once, in order of first hit
};

// Splits the dialogue into requests: consecutive lines with the same instruction share one
// while the joined text (line feeds between) stays within `max_chars` code points. A single
// longer line is sent alone rather than cut, which could split a sentence mid-word.
SingleVoicePlan plan_single_voice(const std::vector<authoring::DialogueLine>& lines,
                                  std::string_view episode_instruction, std::size_t max_chars);

// VOLC_TTS_SEED_MAX_CHARS, read at call time; anything but a whole number of at least 200 gives
// the default.
std::size_t seedtts_max_chars();

// The request of one batch: the JSON payload of its full-client-request frame.
Json build_seedtts_request(const std::string& speaker, const SpeechSegment& batch,
                           std::optional<double> speech_rate, bool use_tag_parser);

// How one request over the unidirectional streaming endpoint is made.
struct UnidirectionalCall {
  // Put before the service's own words when it reports an error that is not a business error.
  std::string_view failure_prefix = {};
  // The longest silence between two frames before the stream counts as lost.
  std::chrono::milliseconds frame_wait{60'000};
  std::chrono::milliseconds open_timeout{10'000};
  std::chrono::milliseconds close_timeout{10'000};
};

// One connection to the unidirectional streaming endpoint with the keys of the settings and
// the voice's resource: sends `request` as one full-client-request frame and collects the audio
// frames until the session finishes. The connection is closed however the call ends. An error
// the service reports becomes its PodcastBusinessError or a transient tellvane::Error reading
// "{failure_prefix}{raw}"; a refused handshake is ws::WebSocketHandshakeRefused. The
// audio may be empty: what that means is the caller's to say.
std::string stream_unidirectional(const Json& request, const std::string& resource_id,
                                  const UnidirectionalCall& call);

// Timing of the synthesis. The defaults are the production values; tests shorten them.
struct SingleVoiceTiming {
  std::chrono::milliseconds retry_pause{1000};
  std::chrono::milliseconds batch_pause{1000};
  // The longest silence between two frames before the stream counts as lost.
  std::chrono::milliseconds frame_wait{60'000};
  std::chrono::milliseconds open_timeout{10'000};
  std::chrono::milliseconds close_timeout{10'000};
  // How often a synthesis waiting for the machine-wide lock looks again.
  std::chrono::milliseconds lock_poll{500};
};

struct SingleVoiceOptions {
  std::string instruction = {}; // the episode's; empty for none
  std::optional<double> speech_rate = {};
  std::optional<bool> use_tag_parser = {}; // nothing: VOLC_TTS_SEED_USE_TAG_PARSER
};

// Voices the dialogue into `output_path` and returns it. An existing file is returned untouched
// without contacting the service. Throws PodcastBusinessError (never retried),
// production::ProductionRetryBudgetExhausted, or tellvane::Error.
fs::path generate_single_voice(const std::vector<authoring::DialogueLine>& dialogue_lines,
                               const fs::path& output_path, const std::string& speaker,
                               const SingleVoiceOptions& options = {},
                               const SingleVoiceTiming& timing = {});

} // namespace tellvane::speech
