#pragma once

// The binary frames of the Volcengine speech synthesis services: a header of 4 × n bytes, then
// optional fields chosen by the message type and the flags nibble, then a sized payload. All
// integers are big-endian. This layer only frames: it never compresses and never looks inside a
// payload.

#include "support/error.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace tellvane::speech::protocol {

// A frame that cannot be encoded or decoded, or one the conversation did not expect. Callers
// tell it apart from network failures: sending the same request again cannot fix it.
class ProtocolError : public Error {
public:
  explicit ProtocolError(const std::string& message) : Error(ErrorKind::invalid, message) {}
};

enum class MsgType : std::uint8_t {
  Invalid = 0,
  FullClientRequest = 1,
  AudioOnlyClient = 2,
  FullServerResponse = 9,
  AudioOnlyServer = 11,
  ServerACK = 11,
  FrontEndResultServer = 12,
  Error = 15,
};

// One enumerated value, not a set of bits: a frame carries a sequence or an event, never both.
enum class MsgTypeFlagBits : std::uint8_t {
  NoSeq = 0,
  PositiveSeq = 1,
  LastNoSeq = 2,
  NegativeSeq = 3,
  WithEvent = 4,
};

enum class VersionBits : std::uint8_t { Version1 = 1, Version2 = 2, Version3 = 3, Version4 = 4 };

enum class HeaderSizeBits : std::uint8_t {
  HeaderSize4 = 1,
  HeaderSize8 = 2,
  HeaderSize12 = 3,
  HeaderSize16 = 4
};

enum class SerializationBits : std::uint8_t { Raw = 0, JSON = 1, Thrift = 3, Custom = 15 };

enum class CompressionBits : std::uint8_t { None_ = 0, Gzip = 1, Custom = 15 };

// Where two names share a number, the first is the one the text form shows.
enum class EventType : std::int32_t {
  None_ = 0,
  StartConnection = 1,
  StartTask = 1,
  FinishConnection = 2,
  FinishTask = 2,
  ConnectionStarted = 50,
  TaskStarted = 50,
  ConnectionFailed = 51,
  TaskFailed = 51,
  ConnectionFinished = 52,
  TaskFinished = 52,
  StartSession = 100,
  CancelSession = 101,
  FinishSession = 102,
  SessionStarted = 150,
  SessionCanceled = 151,
  SessionFinished = 152,
  SessionFailed = 153,
  UsageResponse = 154,
  ChargeData = 154,
  TaskRequest = 200,
  UpdateConfig = 201,
  AudioMuted = 250,
  SayHello = 300,
  TTSSentenceStart = 350,
  TTSSentenceEnd = 351,
  TTSResponse = 352,
  TTSEnded = 359,
  PodcastRoundStart = 360,
  PodcastRoundResponse = 361,
  PodcastRoundEnd = 362,
  PodcastEnd = 363,
  ASRInfo = 450,
  ASRResponse = 451,
  ASREnded = 459,
  ChatTTSText = 500,
  ChatResponse = 550,
  ChatEnded = 559,
  SourceSubtitleStart = 650,
  SourceSubtitleResponse = 651,
  SourceSubtitleEnd = 652,
  TranslationSubtitleStart = 653,
  TranslationSubtitleResponse = 654,
  TranslationSubtitleEnd = 655,
};

std::string_view name_of(MsgType value);
std::string_view name_of(MsgTypeFlagBits value);
std::string_view name_of(VersionBits value);
std::string_view name_of(HeaderSizeBits value);
std::string_view name_of(SerializationBits value);
std::string_view name_of(CompressionBits value);
std::string_view name_of(EventType value);

// Connection-level events carry a connect id instead of a session id.
bool is_connection_event(EventType event);
// Whether the event is one of the table above; a frame may carry another (a newer service's).
bool is_known_event(EventType event);

struct Message {
  VersionBits version = VersionBits::Version1;
  HeaderSizeBits header_size = HeaderSizeBits::HeaderSize4;
  MsgType type = MsgType::Invalid;
  MsgTypeFlagBits flag = MsgTypeFlagBits::NoSeq;
  SerializationBits serialization = SerializationBits::JSON;
  CompressionBits compression = CompressionBits::None_;
  EventType event = EventType::None_;
  std::string session_id;
  std::string connect_id;
  std::int32_t sequence = 0;
  std::uint32_t error_code = 0;
  std::string payload; // bytes

  // Encodes the record. Throws ProtocolError for a record that has no wire form.
  std::string marshal() const;
  // Fills the record from a frame. Throws ProtocolError on a malformed frame.
  void unmarshal(std::string_view data);
  // A record decoded from a received frame.
  static Message from_bytes(std::string_view data);

  // The form used in every log line about a frame. Audio frames show only their size.
  std::string to_string() const;

  bool operator==(const Message&) const = default;
};

// A payload as text: bytes that are not UTF-8 are left out rather than replaced, so error
// messages keep the words the service wrote.
std::string payload_text(std::string_view bytes);

} // namespace tellvane::speech::protocol
