#include "speech/protocol/message.h"

#include "support/text.h"

#include <fmt/format.h>
#include <limits>
#include <optional>

namespace tellvane::speech::protocol {

namespace {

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

bool is_audio(MsgType type) {
  return type == MsgType::AudioOnlyServer || type == MsgType::AudioOnlyClient;
}

void put_u32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>((v >> 24) & 0xFF));
  out.push_back(static_cast<char>((v >> 16) & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
  out.push_back(static_cast<char>(v & 0xFF));
}

void put_i32(std::string& out, std::int32_t v) {
  put_u32(out, static_cast<std::uint32_t>(v));
}

void put_sized(std::string& out, std::string_view bytes, std::string_view what) {
  if (bytes.size() > std::numeric_limits<std::uint32_t>::max())
    throw ProtocolError(fmt::format("{} size ({}) exceeds max(uint32)", what, bytes.size()));
  put_u32(out, static_cast<std::uint32_t>(bytes.size()));
  out.append(bytes);
}

// The enumerations accept only their members; a nibble outside them is a malformed frame.
std::optional<MsgType> msg_type_from(unsigned v) {
  switch (v) {
  case 0:
  case 1:
  case 2:
  case 9:
  case 11:
  case 12:
  case 15:
    return static_cast<MsgType>(v);
  default:
    return std::nullopt;
  }
}
std::optional<MsgTypeFlagBits> flag_from(unsigned v) {
  if (v <= 4) return static_cast<MsgTypeFlagBits>(v);
  return std::nullopt;
}
std::optional<VersionBits> version_from(unsigned v) {
  if (v >= 1 && v <= 4) return static_cast<VersionBits>(v);
  return std::nullopt;
}
std::optional<HeaderSizeBits> header_size_from(unsigned v) {
  if (v >= 1 && v <= 4) return static_cast<HeaderSizeBits>(v);
  return std::nullopt;
}
std::optional<SerializationBits> serialization_from(unsigned v) {
  switch (v) {
  case 0:
  case 1:
  case 3:
  case 15:
    return static_cast<SerializationBits>(v);
  default:
    return std::nullopt;
  }
}
std::optional<CompressionBits> compression_from(unsigned v) {
  switch (v) {
  case 0:
  case 1:
  case 15:
    return static_cast<CompressionBits>(v);
  default:
    return std::nullopt;
  }
}

template <typename T>
T require_member(std::optional<T> value, long long raw, std::string_view enum_name) {
  if (!value) throw ProtocolError(fmt::format("{} is not a valid {}", raw, enum_name));
  return *value;
}

// The left-over bytes as a reader of the log would want them: printable ASCII as is, the rest
// as \xNN escapes.
std::string bytes_repr(std::string_view bytes) {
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

  std::string_view take(std::size_t n) {
    const std::size_t k = std::min(n, left());
    std::string_view out = data_.substr(pos_, k);
    pos_ += k;
    return out;
  }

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
  switch (value) {
  case MsgType::Invalid:
    return "Invalid";
  case MsgType::FullClientRequest:
    return "FullClientRequest";
  case MsgType::AudioOnlyClient:
    return "AudioOnlyClient";
  case MsgType::FullServerResponse:
    return "FullServerResponse";
  case MsgType::AudioOnlyServer:
    return "AudioOnlyServer";
  case MsgType::FrontEndResultServer:
    return "FrontEndResultServer";
  case MsgType::Error:
    return "Error";
  }
  return "Unknown";
}

std::string_view name_of(MsgTypeFlagBits value) {
  switch (value) {
  case MsgTypeFlagBits::NoSeq:
    return "NoSeq";
  case MsgTypeFlagBits::PositiveSeq:
    return "PositiveSeq";
  case MsgTypeFlagBits::LastNoSeq:
    return "LastNoSeq";
  case MsgTypeFlagBits::NegativeSeq:
    return "NegativeSeq";
  case MsgTypeFlagBits::WithEvent:
    return "WithEvent";
  }
  return "Unknown";
}

std::string_view name_of(VersionBits value) {
  switch (value) {
  case VersionBits::Version1:
    return "Version1";
  case VersionBits::Version2:
    return "Version2";
  case VersionBits::Version3:
    return "Version3";
  case VersionBits::Version4:
    return "Version4";
  }
  return "Unknown";
}

std::string_view name_of(HeaderSizeBits value) {
  switch (value) {
  case HeaderSizeBits::HeaderSize4:
    return "HeaderSize4";
  case HeaderSizeBits::HeaderSize8:
    return "HeaderSize8";
  case HeaderSizeBits::HeaderSize12:
    return "HeaderSize12";
  case HeaderSizeBits::HeaderSize16:
    return "HeaderSize16";
  }
  return "Unknown";
}

std::string_view name_of(SerializationBits value) {
  switch (value) {
  case SerializationBits::Raw:
    return "Raw";
  case SerializationBits::JSON:
    return "JSON";
  case SerializationBits::Thrift:
    return "Thrift";
  case SerializationBits::Custom:
    return "Custom";
  }
  return "Unknown";
}

std::string_view name_of(CompressionBits value) {
  switch (value) {
  case CompressionBits::None_:
    return "None_";
  case CompressionBits::Gzip:
    return "Gzip";
  case CompressionBits::Custom:
    return "Custom";
  }
  return "Unknown";
}

std::string_view name_of(EventType value) {
  switch (value) {
  case EventType::None_:
    return "None_";
  case EventType::StartConnection:
    return "StartConnection";
  case EventType::FinishConnection:
    return "FinishConnection";
  case EventType::ConnectionStarted:
    return "ConnectionStarted";
  case EventType::ConnectionFailed:
    return "ConnectionFailed";
  case EventType::ConnectionFinished:
    return "ConnectionFinished";
  case EventType::StartSession:
    return "StartSession";
  case EventType::CancelSession:
    return "CancelSession";
  case EventType::FinishSession:
    return "FinishSession";
  case EventType::SessionStarted:
    return "SessionStarted";
  case EventType::SessionCanceled:
    return "SessionCanceled";
  case EventType::SessionFinished:
    return "SessionFinished";
  case EventType::SessionFailed:
    return "SessionFailed";
  case EventType::UsageResponse:
    return "UsageResponse";
  case EventType::TaskRequest:
    return "TaskRequest";
  case EventType::UpdateConfig:
    return "UpdateConfig";
  case EventType::AudioMuted:
    return "AudioMuted";
  case EventType::SayHello:
    return "SayHello";
  case EventType::TTSSentenceStart:
    return "TTSSentenceStart";
  case EventType::TTSSentenceEnd:
    return "TTSSentenceEnd";
  case EventType::TTSResponse:
    return "TTSResponse";
  case EventType::TTSEnded:
    return "TTSEnded";
  case EventType::PodcastRoundStart:
    return "PodcastRoundStart";
  case EventType::PodcastRoundResponse:
    return "PodcastRoundResponse";
  case EventType::PodcastRoundEnd:
    return "PodcastRoundEnd";
  case EventType::PodcastEnd:
    return "PodcastEnd";
  case EventType::ASRInfo:
    return "ASRInfo";
  case EventType::ASRResponse:
    return "ASRResponse";
  case EventType::ASREnded:
    return "ASREnded";
  case EventType::ChatTTSText:
    return "ChatTTSText";
  case EventType::ChatResponse:
    return "ChatResponse";
  case EventType::ChatEnded:
    return "ChatEnded";
  case EventType::SourceSubtitleStart:
    return "SourceSubtitleStart";
  case EventType::SourceSubtitleResponse:
    return "SourceSubtitleResponse";
  case EventType::SourceSubtitleEnd:
    return "SourceSubtitleEnd";
  case EventType::TranslationSubtitleStart:
    return "TranslationSubtitleStart";
  case EventType::TranslationSubtitleResponse:
    return "TranslationSubtitleResponse";
  case EventType::TranslationSubtitleEnd:
    return "TranslationSubtitleEnd";
  }
  return {};
}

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
bool is_server_connection_event(EventType event) {
  return event == EventType::ConnectionStarted || event == EventType::ConnectionFailed ||
         event == EventType::ConnectionFinished;
}
} // namespace

std::string Message::marshal() const {
  if (type == MsgType::Invalid || !msg_type_from(static_cast<unsigned>(type)))
    throw ProtocolError(fmt::format("Unsupported message type: {}", name_of(type)));

  std::string out;
  const std::size_t header_bytes = 4 * static_cast<std::size_t>(header_size);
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

void Message::unmarshal(std::string_view data) {
  if (data.size() < 3)
    throw ProtocolError(
        fmt::format("Data too short: expected at least 3 bytes, got {}", data.size()));
  const auto b0 = static_cast<unsigned char>(data[0]);
  const auto b1 = static_cast<unsigned char>(data[1]);
  const auto b2 = static_cast<unsigned char>(data[2]);

  type = require_member(msg_type_from(b1 >> 4), b1 >> 4, "MsgType");
  flag = require_member(flag_from(b1 & 0x0F), b1 & 0x0F, "MsgTypeFlagBits");
  version = require_member(version_from(b0 >> 4), b0 >> 4, "VersionBits");
  header_size = require_member(header_size_from(b0 & 0x0F), b0 & 0x0F, "HeaderSizeBits");
  serialization = require_member(serialization_from(b2 >> 4), b2 >> 4, "SerializationBits");
  compression = require_member(compression_from(b2 & 0x0F), b2 & 0x0F, "CompressionBits");

  Reader reader(data);
  reader.take(3);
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
      if (name_of(static_cast<EventType>(number)).empty())
        throw ProtocolError(fmt::format("{} is not a valid EventType", number));
      event = static_cast<EventType>(number);
    }
    if (!is_connection_event(event)) {
      if (auto size = reader.u32("session id size"); size && *size > 0) {
        // A declared size beyond the frame swallows the rest and leaves the id empty.
        std::string_view bytes = reader.take(*size);
        session_id = bytes.size() == *size ? std::string(bytes) : std::string();
      }
    }
    if (is_server_connection_event(event)) {
      if (auto size = reader.u32("connect id size"); size && *size > 0)
        connect_id = std::string(reader.take(*size));
    }
  }

  if (auto size = reader.u32("payload size"); size && *size > 0)
    payload = std::string(reader.take(*size));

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
