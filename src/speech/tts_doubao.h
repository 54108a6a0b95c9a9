#pragma once

// Two-voice podcast synthesis through the Doubao (Volcengine) podcast service: the topic's
// dialogue goes out in one request over the speech WebSocket, the service answers in numbered
// rounds (one spoken turn each), and the audio of every cleanly ended round becomes
// audio/podcast.mp3. An interrupted generation resumes after the last finished round; business
// errors (moderation, limits, parameters) end the job at once, network trouble is retried
// within the run's paid retry budget.
//
// Lines said to be printed go to standard output (the job's progress log); lines said to be
// logged go to the logger "PodcastTTS".

#include "authoring/parse_topic.h"
#include "speech/podcast_overrides.h"
#include "support/error.h"
#include "support/json.h"
#include "support/websocket.h"

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tellvane::speech {

namespace fs = std::filesystem;

inline constexpr int PODCAST_MAX_ATTEMPTS = 3;
inline constexpr int PODCAST_SAMPLE_RATE = 24000;

// A failure that retrying cannot fix. what() is the friendly message.
class PodcastBusinessError : public Error {
public:
  PodcastBusinessError(std::string friendly_message, std::string code = {}, std::string raw = {});
  const std::string& friendly_message() const noexcept { return friendly_message_; }
  const std::string& code() const noexcept { return code_; }
  const std::string& raw() const noexcept { return raw_; }

private:
  std::string friendly_message_;
  std::string code_;
  std::string raw_;
};

// The business error that the service's raw error text stands for, or nothing when it is not
// one (then it counts as transient).
std::optional<PodcastBusinessError> classify_podcast_error(std::string_view raw);

// What an error reported by a speech service means for the caller: its business error when the
// text is one, else a transient Error reading "{transient_prefix}{raw}".
[[noreturn]] void throw_service_error(std::string_view raw, std::string_view transient_prefix);

struct SanitizedText {
  std::string text;
  std::vector<std::string> replaced; // each replaced word once, in table order
};
// Replaces the words that reliably trip the service's moderation by milder phrasings.
SanitizedText sanitize_podcast_text(std::string_view text);

// The service's "speech_rate" for a speaking-speed factor (1.0 = normal): clamped to
// [0.8, 2.0], mapped to (factor − 1) × 100 and rounded half to even. Absent or not a finite
// number gives 0.
int speech_rate_to_api(std::optional<double> factor);

// Everything the service is asked for, decided before any connection is made.
struct PodcastRequest {
  Json payload; // the StartSession request, without "retry_info"
  int action = 0;
  std::array<std::string, 2> speakers;
  bool random_order = true;
  std::vector<std::string> notices; // lines to print about replaced words, in order
};

// Builds the request from the dialogue text, the script's lines, the channel's overrides and
// the global settings. Throws tellvane::Error (invalid) when the generation type lacks its input.
PodcastRequest build_podcast_request(const std::string& text,
                                     const std::vector<authoring::DialogueLine>& lines,
                                     const PodcastOverrides& overrides);

// Writes the podcast for `text` to `output_path` and returns the path. An existing file is
// returned untouched without contacting the service. Throws PodcastBusinessError,
// production::ProductionRetryBudgetExhausted, protocol::ProtocolError or tellvane::Error.
fs::path generate_podcast(const std::string& text, const fs::path& output_path,
                          const std::vector<authoring::DialogueLine>& dialogue_lines = {},
                          const PodcastOverrides& overrides = {});

// Timing of the conversation. The defaults are the production values; tests shorten them.
struct PodcastTiming {
  std::chrono::milliseconds retry_pause{1000};
  std::chrono::milliseconds open_timeout{10'000};
  std::chrono::milliseconds keep_alive{20'000};
  // The longest wait for the service's next frame. Generous, because the service may think a
  // while before the first round, but bounded: a service that answers pings and sends nothing
  // else must not hold the job for good.
  std::chrono::milliseconds frame_wait{120'000};
  std::chrono::milliseconds close_timeout{10'000};
};

// The podcast service's handshake: the keys of the settings, the fixed application key and
// resource, a new connect id on every call, and the timing's timeouts.
ws::WebSocketOptions podcast_connection_options(const PodcastTiming& timing);

fs::path generate_podcast_with_timing(const std::string& text, const fs::path& output_path,
                                      const std::vector<authoring::DialogueLine>& dialogue_lines,
                                      const PodcastOverrides& overrides,
                                      const PodcastTiming& timing);

} // namespace tellvane::speech
