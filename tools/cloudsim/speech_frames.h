#pragma once

// The speech services' binary frames as the server side writes and reads them. Written apart
// from the client's codec on purpose: a misreading shared by both ends would never show.

#include "cloudsim/recorder.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace cloudsim::frames {

// Message types, flags and the events this side uses.
inline constexpr std::uint8_t kFullClientRequest = 1;
inline constexpr std::uint8_t kAudioOnlyClient = 2;
inline constexpr std::uint8_t kFullServerResponse = 9;
inline constexpr std::uint8_t kAudioOnlyServer = 11;
inline constexpr std::uint8_t kError = 15;

inline constexpr std::uint8_t kNoSeq = 0;
inline constexpr std::uint8_t kPositiveSeq = 1;
inline constexpr std::uint8_t kNegativeSeq = 3;
inline constexpr std::uint8_t kWithEvent = 4;

enum Event : std::int32_t {
  StartConnection = 1,
  FinishConnection = 2,
  ConnectionStarted = 50,
  ConnectionFailed = 51,
  ConnectionFinished = 52,
  StartSession = 100,
  CancelSession = 101,
  FinishSession = 102,
  SessionStarted = 150,
  SessionCanceled = 151,
  SessionFinished = 152,
  SessionFailed = 153,
  UsageResponse = 154,
  TaskRequest = 200,
  PodcastRoundStart = 360,
  PodcastRoundResponse = 361,
  PodcastRoundEnd = 362,
  PodcastEnd = 363,
};

struct ClientFrame {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint8_t serialization = 0;
  std::uint8_t compression = 0;
  std::int32_t sequence = 0;
  std::int32_t event = 0;
  std::string session_id;
  std::string payload;

  // The form kept in the request recording.
  Json to_json() const;
};

struct FrameError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads a frame a client sent; throws FrameError when it is malformed.
ClientFrame decode_client(std::string_view bytes);

// A server frame with an event: session events carry the session id, connection events the
// connect id.
std::string event_frame(std::uint8_t type, std::int32_t event, std::string_view id,
                        std::string_view payload, std::uint8_t serialization = 1);
// An error frame: the error code, then the error text as payload.
std::string error_frame(std::uint32_t code, std::string_view payload);

bool is_connection_event(std::int32_t event);

} // namespace cloudsim::frames
