/*
 * Encodes and decodes the binary frames of the speech protocol and renders them as one-line log
 * text. A frame starts with a header of 4-byte words whose first three bytes pack version and
 * header size, message type and flag, serialization and compression as nibbles. Then come optional
 * 4-byte big-endian fields chosen by type and flag (sequence or error code, event, sized session
 * or connection id) and a sized payload. Message::marshal and Message::unmarshal walk those fields
 * in the same order. The name tables serve both the log text and decoding, which rejects any
 * nibble they do not list; event numbers alone are kept even when unknown.
 */
#include "speech/protocol/message.h"

#include "support/text.h"

#include <fmt/format.h>
#include <limits>
#include <optional>

namespace tellvane::speech::protocol {

namespace {

// A sequence number follows the header only when the flag also says so (has_sequence); Error
// frames hold an error code there instead, and every other type is refused by both marshal and
// unmarshal.
bool carries_sequence_field(MsgType type) {
  switch (type) {
  case MsgType::FullClientRequest:
  case MsgType::FullServerResponse:
  case MsgType::FrontEndResultServer:
  case MsgType::AudioOnlyClient:
  case MsgType::AudioOnlyServer:
    return true;
  default:
    return false;
  }
}

bool has_sequence(MsgTypeFlagBits flag) {
  return flag == MsgTypeFlagBits::PositiveSeq || flag == MsgTypeFlagBits::NegativeSeq;
}

// Used only by to_string, to keep binary audio payloads out of the log text.
bool is_audio(MsgType type) {
  return type == MsgType::AudioOnlyServer || type == MsgType::AudioOnlyClient;
}

// Big-endian, most significant byte first: 0x01020304 becomes the bytes 01 02 03 04.
void put_u32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>((v >> 24) & 0xFF));
  out.push_back(static_cast<char>((v >> 16) & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
  out.push_back(static_cast<char>(v & 0xFF));
}

// Negative values go out as their two's-complement bit pattern; -1 becomes FF FF FF FF.
void put_i32(std::string& out, std::int32_t v) {
  put_u32(out, static_cast<std::uint32_t>(v));
}

// A 4-byte length followed by the bytes themselves: "abc" becomes 00 00 00 03 61 62 63. An empty
// string still writes its zero length, which the reader then skips.
void put_sized(std::string& out, std::string_view bytes, std::string_view what) {
  if (bytes.size() > std::numeric_limits<std::uint32_t>::max())
    throw ProtocolError(fmt::format("{} size ({}) exceeds max(uint32)", what, bytes.size()));
  put_u32(out, static_cast<std::uint32_t>(bytes.size()));
  out.append(bytes);
}

// Each enumeration's members with the names the text form shows, in one table per enumeration;
// a frame may carry only these numbers.
template <typename E> struct Named {
  E value;
  std::string_view name;
};

constexpr Named<MsgType> kMsgTypeNames[] = {
    {MsgType::Invalid, "Invalid"},
    {MsgType::FullClientRequest, "FullClientRequest"},
    {MsgType::AudioOnlyClient, "AudioOnlyClient"},
    {MsgType::FullServerResponse, "FullServerResponse"},
    {MsgType::AudioOnlyServer, "AudioOnlyServer"},
    {MsgType::FrontEndResultServer, "FrontEndResultServer"},
    {MsgType::Error, "Error"},
};

constexpr Named<MsgTypeFlagBits> kMsgTypeFlagBitsNames[] = {
    {MsgTypeFlagBits::NoSeq, "NoSeq"},         {MsgTypeFlagBits::PositiveSeq, "PositiveSeq"},
    {MsgTypeFlagBits::LastNoSeq, "LastNoSeq"}, {MsgTypeFlagBits::NegativeSeq, "NegativeSeq"},
    {MsgTypeFlagBits::WithEvent, "WithEvent"},
};

constexpr Named<VersionBits> kVersionBitsNames[] = {
    {VersionBits::Version1, "Version1"},
    {VersionBits::Version2, "Version2"},
    {VersionBits::Version3, "Version3"},
    {VersionBits::Version4, "Version4"},
};

constexpr Named<HeaderSizeBits> kHeaderSizeBitsNames[] = {
    {HeaderSizeBits::HeaderSize4, "HeaderSize4"},
    {HeaderSizeBits::HeaderSize8, "HeaderSize8"},
    {HeaderSizeBits::HeaderSize12, "HeaderSize12"},
    {HeaderSizeBits::HeaderSize16, "HeaderSize16"},
};

constexpr Named<SerializationBits> kSerializationBitsNames[] = {
    {SerializationBits::Raw, "Raw"},
    {SerializationBits::JSON, "JSON"},
    {SerializationBits::Thrift, "Thrift"},
    {SerializationBits::Custom, "Custom"},
};

constexpr Named<CompressionBits> kCompressionBitsNames[] = {
    {CompressionBits::None_, "None_"},
    {CompressionBits::Gzip, "Gzip"},
    {CompressionBits::Custom, "Custom"},
};

// Membership here is what is_known_event tests, so an event missing from this list is passed over
// by the receiving client even though unmarshal keeps its number.
constexpr Named<EventType> kEventTypeNames[] = {
    {EventType::None_, "None_"},
    {EventType::StartConnection, "StartConnection"},
    {EventType::FinishConnection, "FinishConnection"},
    {EventType::ConnectionStarted, "ConnectionStarted"},
    {EventType::ConnectionFailed, "ConnectionFailed"},
    {EventType::ConnectionFinished, "ConnectionFinished"},
    {EventType::StartSession, "StartSession"},
    {EventType::CancelSession, "CancelSession"},
    {EventType::FinishSession, "FinishSession"},
    {EventType::SessionStarted, "SessionStarted"},
    {EventType::SessionCanceled, "SessionCanceled"},
    {EventType::SessionFinished, "SessionFinished"},
    {EventType::SessionFailed, "SessionFailed"},
    {EventType::UsageResponse, "UsageResponse"},
    {EventType::TaskRequest, "TaskRequest"},
    {EventType::UpdateConfig, "UpdateConfig"},
    {EventType::AudioMuted, "AudioMuted"},
    {EventType::SayHello, "SayHello"},
    {EventType::TTSSentenceStart, "TTSSentenceStart"},
    {EventType::TTSSentenceEnd, "TTSSentenceEnd"},
    {EventType::TTSResponse, "TTSResponse"},
    {EventType::TTSEnded, "TTSEnded"},
    {EventType::PodcastRoundStart, "PodcastRoundStart"},
    {EventType::PodcastRoundResponse, "PodcastRoundResponse"},
    {EventType::PodcastRoundEnd, "PodcastRoundEnd"},
    {EventType::PodcastEnd, "PodcastEnd"},
    {EventType::ASRInfo, "ASRInfo"},
    {EventType::ASRResponse, "ASRResponse"},
    {EventType::ASREnded, "ASREnded"},
    {EventType::ChatTTSText, "ChatTTSText"},
    {EventType::ChatResponse, "ChatResponse"},
    {EventType::ChatEnded, "ChatEnded"},
    {EventType::SourceSubtitleStart, "SourceSubtitleStart"},
    {EventType::SourceSubtitleResponse, "SourceSubtitleResponse"},
    {EventType::SourceSubtitleEnd, "SourceSubtitleEnd"},
    {EventType::TranslationSubtitleStart, "TranslationSubtitleStart"},
    {EventType::TranslationSubtitleResponse, "TranslationSubtitleResponse"},
    {EventType::TranslationSubtitleEnd, "TranslationSubtitleEnd"},
};

// Linear search; the first entry with the value wins, and `unknown` is returned when none matches.
template <typename E, std::size_t N>
std::string_view name_in(const Named<E> (&table)[N], E value, std::string_view unknown) {
  for (const auto& entry : table)
    if (entry.value == value) return entry.name;
  return unknown;
}

// The member with that number, or nothing: a nibble outside the members is a malformed frame.
template <typename E, std::size_t N>
std::optional<E> member_of(const Named<E> (&table)[N], long long raw) {
  for (const auto& entry : table)
    if (static_cast<long long>(entry.value) == raw) return entry.value;
  return std::nullopt;
}

// Turns a failed lookup into a ProtocolError that names the raw nibble and the enumeration, in the
// form "<number> is not a valid MsgType".
template <typename T>
T require_member(std::optional<T> value, long long raw, std::string_view enum_name) {
  if (!value) throw ProtocolError(fmt::format("{} is not a valid {}", raw, enum_name));
  return *value;
}

// The left-over bytes as a reader of the log would want them: printable ASCII as is, the rest
// as \xNN escapes.
std::string bytes_repr(std::string_view bytes) {
  // A byte 0x01 followed by 'a' renders as b'\x01a'; quotes and backslashes get a leading
  // backslash so the text stays unambiguous.
  std::string out = "b'";
  for (unsigned char c : bytes) {
    if (c == '\\' || c == '\'')
      out += fmt::format("\\{}", static_cast<char>(c));
    else if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else if (c == '\t')
      out += "\\t";
    else if (c >= 0x20 && c < 0x7F)
      out.push_back(static_cast<char>(c));
    else
      out += fmt::format("\\x{:02x}", c);
  }
  out += "'";
  return out;
}

// Payload text for logs: UTF-8 with undecodable bytes left out.

// Reads fields front to back. The reader forgives a frame that simply stops early (a missing
// 4-byte field keeps its default) but not one that stops inside a field.
class Reader {
public:
  explicit Reader(std::string_view data) : data_(data) {}

  std::size_t left() const { return data_.size() - pos_; }

  // Takes at most n bytes; asking past the end returns what is left without failing, so callers
  // that care compare the length against the declared size.
  std::string_view take(std::size_t n) {
    const std::size_t k = std::min(n, left());
    std::string_view out = data_.substr(pos_, k);
    pos_ += k;
    return out;
  }

  // No bytes left means the field is absent and the caller keeps the record's current value; one
  // to three bytes left is a field cut in half and fails.
  std::optional<std::uint32_t> u32(std::string_view field) {
    if (left() == 0) return std::nullopt;
    if (left() < 4)
      throw ProtocolError(
          fmt::format("Truncated frame: {} needs 4 bytes, only {} left", field, left()));
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
      v = (v << 8) | static_cast<unsigned char>(data_[pos_ + static_cast<std::size_t>(i)]);
    pos_ += 4;
    return v;
  }

  std::string_view rest() const { return data_.substr(pos_); }

private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

} // namespace

// Walks code points with text::next_code_point, which advances pos; a U+FFFD reported for bytes
// other than its own encoding EF BF BD counts as undecodable and those bytes are dropped, while a
// genuine U+FFFD in the payload is kept.
std::string payload_text(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t start = pos;
    const char32_t cp = text::next_code_point(bytes, pos);
    const std::string_view raw = bytes.substr(start, pos - start);
    if (cp == 0xFFFD && raw != kReplacement) continue;
    out.append(raw);
  }
  return out;
}

std::string_view name_of(MsgType value) {
  return name_in(kMsgTypeNames, value, "Unknown");
}

std::string_view name_of(MsgTypeFlagBits value) {
  return name_in(kMsgTypeFlagBitsNames, value, "Unknown");
}

std::string_view name_of(VersionBits value) {
  return name_in(kVersionBitsNames, value, "Unknown");
}

std::string_view name_of(HeaderSizeBits value) {
  return name_in(kHeaderSizeBitsNames, value, "Unknown");
}

std::string_view name_of(SerializationBits value) {
  return name_in(kSerializationBitsNames, value, "Unknown");
}

std::string_view name_of(CompressionBits value) {
  return name_in(kCompressionBitsNames, value, "Unknown");
}

// Unlike the other enumerations, an unknown event names as an empty string, so to_string shows
// nothing after "EventType:".
std::string_view name_of(EventType value) {
  return name_in(kEventTypeNames, value, {});
}

bool is_known_event(EventType event) {
  return member_of(kEventTypeNames, static_cast<long long>(event)).has_value();
}

// Frames for these events carry no session id in either direction.
bool is_connection_event(EventType event) {
  switch (event) {
  case EventType::StartConnection:
  case EventType::FinishConnection:
  case EventType::ConnectionStarted:
  case EventType::ConnectionFailed:
  case EventType::ConnectionFinished:
    return true;
  default:
    return false;
  }
}

namespace {
// Only these server replies carry a connection id; the client's StartConnection and
// FinishConnection carry no id at all.
bool is_server_connection_event(EventType event) {
  return event == EventType::ConnectionStarted || event == EventType::ConnectionFailed ||
         event == EventType::ConnectionFinished;
}
} // namespace

// Fails with ProtocolError for Invalid or an unlisted type, and when a sized field exceeds a
// 32-bit length; the other header fields are written as they are.
std::string Message::marshal() const {
  if (type == MsgType::Invalid || !member_of(kMsgTypeNames, static_cast<long long>(type)))
    throw ProtocolError(fmt::format("Unsupported message type: {}", name_of(type)));

  std::string out;
  // The header-size nibble counts 4-byte words: a nibble of 1 gives a 4-byte header, the three
  // packed bytes plus one zero byte added by the resize below.
  const std::size_t header_bytes = 4 * static_cast<std::size_t>(header_size);
  // Each byte packs two fields, high nibble first, so every enumeration value written here must
  // fit in four bits.
  out.push_back(static_cast<char>((static_cast<unsigned>(version) << 4) |
                                  static_cast<unsigned>(header_size)));
  out.push_back(
      static_cast<char>((static_cast<unsigned>(type) << 4) | static_cast<unsigned>(flag)));
  out.push_back(static_cast<char>((static_cast<unsigned>(serialization) << 4) |
                                  static_cast<unsigned>(compression)));
  out.resize(header_bytes, '\0');

  // The optional fields go out in the order the reader takes them, so that every record the
  // decoder produces encodes back to the same bytes (an error frame with an event included).
  if (carries_sequence_field(type)) {
    if (has_sequence(flag)) put_i32(out, sequence);
  } else if (type == MsgType::Error) {
    put_u32(out, error_code);
  }
  // The session id is written even when empty, as a zero length, so the decoder finds the payload
  // size where it expects it.
  if (flag == MsgTypeFlagBits::WithEvent) {
    put_i32(out, static_cast<std::int32_t>(event));
    if (!is_connection_event(event))
      put_sized(out, session_id, "Session ID");
    else if (is_server_connection_event(event))
      put_sized(out, connect_id, "Connect ID");
  }
  put_sized(out, payload, "Payload");
  return out;
}

// Overwrites only the fields the frame contains; fields a short frame leaves out keep what the
// record held before, which are the defaults when called through from_bytes.
void Message::unmarshal(std::string_view data) {
  if (data.size() < 3)
    throw ProtocolError(
        fmt::format("Data too short: expected at least 3 bytes, got {}", data.size()));
  const auto b0 = static_cast<unsigned char>(data[0]);
  const auto b1 = static_cast<unsigned char>(data[1]);
  const auto b2 = static_cast<unsigned char>(data[2]);

  // Every nibble must name a listed member, or the frame fails with ProtocolError before any field
  // is read.
  type = require_member(member_of(kMsgTypeNames, b1 >> 4), b1 >> 4, "MsgType");
  flag = require_member(member_of(kMsgTypeFlagBitsNames, b1 & 0x0F), b1 & 0x0F, "MsgTypeFlagBits");
  version = require_member(member_of(kVersionBitsNames, b0 >> 4), b0 >> 4, "VersionBits");
  header_size =
      require_member(member_of(kHeaderSizeBitsNames, b0 & 0x0F), b0 & 0x0F, "HeaderSizeBits");
  serialization =
      require_member(member_of(kSerializationBitsNames, b2 >> 4), b2 >> 4, "SerializationBits");
  compression =
      require_member(member_of(kCompressionBitsNames, b2 & 0x0F), b2 & 0x0F, "CompressionBits");

  Reader reader(data);
  reader.take(3);
  // Skips the rest of the declared header without inspecting it; with a header-size nibble of 2
  // that is 8 - 3 = 5 bytes.
  reader.take(4 * static_cast<std::size_t>(header_size) - 3);

  if (carries_sequence_field(type)) {
    if (has_sequence(flag))
      if (auto v = reader.u32("sequence")) sequence = static_cast<std::int32_t>(*v);
  } else if (type == MsgType::Error) {
    if (auto v = reader.u32("error code")) error_code = *v;
  } else {
    throw ProtocolError(fmt::format("Unsupported message type: {}", name_of(type)));
  }

  if (flag == MsgTypeFlagBits::WithEvent) {
    if (auto v = reader.u32("event")) {
      const auto number = static_cast<std::int32_t>(*v);
      // A newer service may send events this table does not know yet; the number is kept, and
      // the receiver decides (it passes over them).
      event = static_cast<EventType>(number);
    }
    // The test uses the event just read, or the record's earlier event when the frame stopped
    // before the event field.
    if (!is_connection_event(event)) {
      if (auto size = reader.u32("session id size"); size && *size > 0) {
        // A declared size beyond the frame swallows the rest and leaves the id empty.
        std::string_view bytes = reader.take(*size);
        session_id = bytes.size() == *size ? std::string(bytes) : std::string();
      }
    }
    // Unlike the session id, a connect id or payload cut short by the frame's end keeps the bytes
    // that are there.
    if (is_server_connection_event(event)) {
      if (auto size = reader.u32("connect id size"); size && *size > 0)
        connect_id = std::string(reader.take(*size));
    }
  }

  // A payload size of zero, or a frame that ends here, leaves the payload as it was.
  if (auto size = reader.u32("payload size"); size && *size > 0)
    payload = std::string(reader.take(*size));

  // Bytes after the payload mean the declared sizes did not add up; the error shows them through
  // bytes_repr.
  if (reader.left() > 0)
    throw ProtocolError(
        fmt::format("Unexpected data after message: {}", bytes_repr(reader.rest())));
}

Message Message::from_bytes(std::string_view data) {
  if (data.size() < 3)
    throw ProtocolError(
        fmt::format("Data too short: expected at least 3 bytes, got {}", data.size()));
  Message message;
  message.unmarshal(data);
  return message;
}

// Audio frames show only the payload size because their payload is binary; error frames add the
// error code, other frames add the sequence when the flag carries one, and all non-audio payloads
// appear as text through payload_text.
std::string Message::to_string() const {
  const bool seq = has_sequence(flag);
  if (is_audio(type)) {
    if (seq)
      return fmt::format("MsgType: {}, EventType:{}, Sequence: {}, PayloadSize: {}", name_of(type),
                         name_of(event), sequence, payload.size());
    return fmt::format("MsgType: {}, EventType:{}, PayloadSize: {}", name_of(type), name_of(event),
                       payload.size());
  }
  if (type == MsgType::Error)
    return fmt::format("MsgType: {}, EventType:{}, ErrorCode: {}, Payload: {}", name_of(type),
                       name_of(event), error_code, payload_text(payload));
  if (seq)
    return fmt::format("MsgType: {}, EventType:{}, Sequence: {}, Payload: {}", name_of(type),
                       name_of(event), sequence, payload_text(payload));
  return fmt::format("MsgType: {}, EventType:{}, Payload: {}", name_of(type), name_of(event),
                     payload_text(payload));
}

} // namespace tellvane::speech::protocol
