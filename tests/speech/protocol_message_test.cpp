/*
 * Tests Message's frame codec: from_bytes decoding, marshal encoding, and the text form from
 * to_string. One table drives the decoding. Each case gives either the record it must decode to,
 * with a flag saying whether encoding that record gives back the same bytes, or a fragment of the
 * ProtocolError message it must raise. Separate tests cover how a fresh record encodes, the
 * refusal to encode the Invalid type, and the text form, which shows enum names and hides audio
 * payloads.
 */
#include "speech/protocol/message.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <initializer_list>
#include <optional>

namespace tellvane::speech::protocol {
namespace {

using ::testing::HasSubstr;

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values)
    out.push_back(static_cast<char>(v));
  return out;
}

// One decoding case. A case sets exactly one of expected and error.
struct DecodeCase {
  const char* name;
  std::string frame;
  // Either the record the frame decodes to ...
  std::optional<Message> expected;
  // ... or the failure it must raise (a part of its message).
  const char* error = nullptr;
  // Whether encoding the decoded record gives the same bytes back.
  bool canonical = false;
};

// Builds a record with only type, flag and event set, leaving every other field at its default.
Message server_frame(MsgType type, MsgTypeFlagBits flag, EventType event) {
  Message m;
  m.type = type;
  m.flag = flag;
  m.event = event;
  return m;
}

// Successful decodes come first, then the rejections, each paired with a fragment of its error.
std::vector<DecodeCase> decode_cases() {
  std::vector<DecodeCase> cases;

  {
    // A connection event carries a connect id where session events carry a session id.
    Message m = server_frame(MsgType::FullServerResponse, MsgTypeFlagBits::WithEvent,
                             EventType::ConnectionStarted);
    m.connect_id = "conn-1";
    m.payload = "{}";
    cases.push_back({"connection started carries a connect id and no session id",
                     bytes({0x11, 0x94, 0x10, 0x00, 0, 0, 0, 50, 0, 0, 0, 6}) + "conn-1" +
                         bytes({0, 0, 0, 2}) + "{}",
                     m, nullptr, true});
  }
  {
    Message m = server_frame(MsgType::FullServerResponse, MsgTypeFlagBits::WithEvent,
                             EventType::SessionFinished);
    m.session_id = "s-1";
    m.payload = R"({"status_code":20000000})";
    cases.push_back({"session finished carries its session id",
                     bytes({0x11, 0x94, 0x10, 0x00, 0, 0, 0, 152, 0, 0, 0, 3}) + "s-1" +
                         bytes({0, 0, 0, 24}) + R"({"status_code":20000000})",
                     m, nullptr, true});
  }
  {
    // Raw serialization is set explicitly, because a default record would use JSON and encode
    // different bytes.
    Message m =
        server_frame(MsgType::AudioOnlyServer, MsgTypeFlagBits::PositiveSeq, EventType::None_);
    m.serialization = SerializationBits::Raw;
    m.sequence = 7;
    m.payload = bytes({0xFF});
    cases.push_back({"audio with a positive sequence and raw serialization",
                     bytes({0x11, 0xB1, 0x00, 0x00, 0, 0, 0, 7, 0, 0, 0, 1, 0xFF}), m, nullptr,
                     true});
  }
  {
    // The sequence is read as a signed value, so a negative number comes back as -2.
    Message m =
        server_frame(MsgType::AudioOnlyClient, MsgTypeFlagBits::NegativeSeq, EventType::None_);
    m.sequence = -2;
    m.payload = bytes({0x01, 0x02});
    cases.push_back(
        {"a negative sequence is signed",
         bytes({0x11, 0x23, 0x10, 0x00, 0xFF, 0xFF, 0xFF, 0xFE, 0, 0, 0, 2, 0x01, 0x02}), m,
         nullptr, true});
  }
  {
    // For an error frame, the error code precedes the payload length.
    Message m = server_frame(MsgType::Error, MsgTypeFlagBits::NoSeq, EventType::None_);
    m.error_code = 45000001;
    m.payload = "quota exceeded";
    cases.push_back(
        {"an error frame carries its code before the payload",
         bytes({0x11, 0xF0, 0x10, 0x00, 0x02, 0xAE, 0xA5, 0x41, 0, 0, 0, 14}) + "quota exceeded", m,
         nullptr, true});
  }
  {
    // Combines an error code with an event. The code comes first, then the event and session id,
    // and encoding writes them in the same order.
    Message m = server_frame(MsgType::Error, MsgTypeFlagBits::WithEvent, EventType::SessionFailed);
    m.error_code = 1;
    m.session_id = "s";
    m.payload = "x";
    cases.push_back(
        {"an error frame with an event reads the code first and encodes back the same way",
         bytes({0x11, 0xF4, 0x10, 0x00, 0, 0, 0, 1, 0, 0, 0, 153, 0, 0, 0, 1}) + "s" +
             bytes({0, 0, 0, 1}) + "x",
         m, nullptr, true});
  }
  {
    // The header bytes beyond the standard size are skipped. Encoding does not reproduce them, so
    // the case is not canonical.
    Message m = server_frame(MsgType::FullClientRequest, MsgTypeFlagBits::NoSeq, EventType::None_);
    m.header_size = HeaderSizeBits::HeaderSize8;
    m.payload = "{}";
    cases.push_back({"a longer header is skipped unread",
                     bytes({0x12, 0x10, 0x10, 0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0, 0, 0, 2}) + "{}", m,
                     nullptr, false});
  }
  {
    // A frame of only a header decodes to a record with an empty payload. Encoding would add a
    // length field, so it is not canonical.
    Message m = server_frame(MsgType::FullServerResponse, MsgTypeFlagBits::NoSeq, EventType::None_);
    cases.push_back({"a frame that ends after the header keeps the empty payload",
                     bytes({0x11, 0x90, 0x10, 0x00}), m, nullptr, false});
  }
  {
    Message m = server_frame(MsgType::FullServerResponse, MsgTypeFlagBits::WithEvent,
                             EventType::SessionStarted);
    // A declared session id length that runs past the end of the frame consumes the rest and
    // leaves the id empty, without an error.
    cases.push_back({"a session id longer than the frame is swallowed and left empty",
                     bytes({0x11, 0x94, 0x10, 0x00, 0, 0, 0, 150, 0, 0, 0, 16}) + "ab", m, nullptr,
                     false});
  }
  {
    // The declared length is 5 but only 2 bytes follow, and those 2 are kept.
    Message m = server_frame(MsgType::FullServerResponse, MsgTypeFlagBits::NoSeq, EventType::None_);
    m.payload = "ab";
    cases.push_back({"a payload shorter than declared keeps what is there",
                     bytes({0x11, 0x90, 0x10, 0x00, 0, 0, 0, 5}) + "ab", m, nullptr, false});
  }

  {
    // A newer service's event: decoded with its number, for the receiver to pass over.
    Message m = server_frame(MsgType::FullServerResponse, MsgTypeFlagBits::WithEvent,
                             static_cast<EventType>(999));
    // An event number not in the enum is kept as-is rather than rejected.
    cases.push_back({"an event outside the table keeps its number",
                     bytes({0x11, 0x94, 0x10, 0x00, 0, 0, 0x03, 0xE7, 0, 0, 0, 0, 0, 0, 0, 0}), m,
                     nullptr, false});
  }
  // Trailing bytes are rejected, and the message shows them in escaped form.
  cases.push_back({"one byte too many",
                   bytes({0x11, 0x14, 0x10, 0x00, 0, 0, 0, 1, 0, 0, 0, 2, 0x7B, 0x7D, 0x00}),
                   std::nullopt, "Unexpected data after message: b'\\x00'"});
  // Fewer than three bytes cannot be decoded; both the required and actual counts are reported.
  cases.push_back({"shorter than three bytes", bytes({0x11, 0x14}), std::nullopt,
                   "Data too short: expected at least 3 bytes, got 2"});
  // Each header field is checked against its enum, and the error names the value and the enum it
  // failed.
  cases.push_back({"flags 5", bytes({0x11, 0x15, 0x10, 0x00}), std::nullopt,
                   "5 is not a valid MsgTypeFlagBits"});
  cases.push_back({"message type 3", bytes({0x11, 0x30, 0x10, 0x00}), std::nullopt,
                   "3 is not a valid MsgType"});
  cases.push_back(
      {"version 0", bytes({0x01, 0x10, 0x10, 0x00}), std::nullopt, "0 is not a valid VersionBits"});
  cases.push_back({"header size 0", bytes({0x10, 0x10, 0x10, 0x00}), std::nullopt,
                   "0 is not a valid HeaderSizeBits"});
  cases.push_back({"serialization 2", bytes({0x11, 0x10, 0x20, 0x00}), std::nullopt,
                   "2 is not a valid SerializationBits"});
  // The Invalid type parses as a header value but is refused as a message type.
  cases.push_back({"the invalid message type", bytes({0x11, 0x00, 0x10, 0x00, 0, 0, 0, 0}),
                   std::nullopt, "Unsupported message type: Invalid"});
  // The first length field is cut after two of its four bytes.
  cases.push_back({"a field cut inside its four bytes", bytes({0x11, 0x90, 0x10, 0x00, 0x00, 0x00}),
                   std::nullopt, "Truncated frame"});
  return cases;
}

// For a rejection case, only a substring of the message must match. For a success case, the whole
// record must be equal.
TEST(SpeechFrameCodec, DecodesEveryFrameOrRejectsItWithItsReason) {
  for (const auto& c : decode_cases()) {
    SCOPED_TRACE(c.name);
    if (c.error) {
      try {
        Message::from_bytes(c.frame);
        ADD_FAILURE() << "decoded without complaint";
      } catch (const ProtocolError& e) {
        // HasSubstr lets the error text carry more detail than the fragment checked here.
        EXPECT_THAT(e.what(), HasSubstr(c.error));
      }
      continue;
    }
    // Called outside a try, so an unexpected throw fails the test with the exception.
    Message decoded = Message::from_bytes(c.frame);
    // to_string is streamed only on failure, to show what was decoded.
    EXPECT_EQ(decoded, *c.expected) << decoded.to_string();
    if (c.canonical) {
      // Both the decoded record and the expected one must encode back to the input, so equality
      // alone does not hide a field that marshal ignores.
      EXPECT_EQ(decoded.marshal(), c.frame);
      EXPECT_EQ(c.expected->marshal(), c.frame);
    }
  }
}

// A record with only its type set encodes with the default version, header size and serialization,
// an empty payload and its length.
TEST(SpeechFrameCodec, NewRecordsAreJsonVersionOneWithAFourByteHeader) {
  Message m;
  m.type = MsgType::FullClientRequest;
  const std::string frame = m.marshal();
  EXPECT_EQ(frame, bytes({0x11, 0x10, 0x10, 0x00, 0, 0, 0, 0}));
}

// A default-constructed record has type Invalid, and marshal refuses it with the same message
// from_bytes gives.
TEST(SpeechFrameCodec, TheInvalidTypeCannotBeEncoded) {
  Message m;
  try {
    (void)m.marshal();
    ADD_FAILURE() << "encoded an invalid record";
  } catch (const ProtocolError& e) {
    EXPECT_STREQ(e.what(), "Unsupported message type: Invalid");
  }
}

// Audio types show PayloadSize instead of their bytes. Error frames show ErrorCode. Records with a
// sequence flag show Sequence. Other payloads are printed as text.
TEST(SpeechFrameCodec, TextFormShowsNamesAndHidesAudioBytes) {
  struct Case {
    Message message;
    const char* text;
  };
  // Builds records with a chosen payload; other fields keep their defaults unless set afterwards.
  auto make = [](MsgType type, MsgTypeFlagBits flag, EventType event, std::string payload) {
    Message m;
    m.type = type;
    m.flag = flag;
    m.event = event;
    m.payload = std::move(payload);
    return m;
  };
  Message seq_audio =
      make(MsgType::AudioOnlyClient, MsgTypeFlagBits::NegativeSeq, EventType::None_, "ab");
  seq_audio.sequence = -2;
  // The invalid byte 0xFF is expected to vanish from the printed payload, leaving "bad payload".
  Message error = make(MsgType::Error, MsgTypeFlagBits::NoSeq, EventType::None_, "bad\xFF payload");
  error.error_code = 42;
  Message seq_request =
      make(MsgType::FullClientRequest, MsgTypeFlagBits::PositiveSeq, EventType::None_, "x");
  seq_request.sequence = 5;
  // The last case is built with TaskStarted but is expected to print as ConnectionStarted.
  const std::vector<Case> cases = {
      {make(MsgType::AudioOnlyServer, MsgTypeFlagBits::WithEvent, EventType::PodcastRoundResponse,
            "\x01\x02\x03"),
       "MsgType: AudioOnlyServer, EventType:PodcastRoundResponse, PayloadSize: 3"},
      {seq_audio, "MsgType: AudioOnlyClient, EventType:None_, Sequence: -2, PayloadSize: 2"},
      {error, "MsgType: Error, EventType:None_, ErrorCode: 42, Payload: bad payload"},
      {seq_request, "MsgType: FullClientRequest, EventType:None_, Sequence: 5, Payload: x"},
      {make(MsgType::FullServerResponse, MsgTypeFlagBits::WithEvent, EventType::TaskStarted, "{}"),
       "MsgType: FullServerResponse, EventType:ConnectionStarted, Payload: {}"},
  };
  // The whole string is compared, so field order and spacing, including the missing space after
  // "EventType:", are fixed.
  for (const auto& c : cases)
    EXPECT_EQ(c.message.to_string(), c.text);
}

} // namespace
} // namespace tellvane::speech::protocol
