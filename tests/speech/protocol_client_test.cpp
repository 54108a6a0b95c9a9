/*
 * Tests the protocol client's send and receive helpers against a channel kept in memory. Each send
 * helper must write exactly one binary frame whose bytes equal a fixed expectation. The receive
 * helpers decode queued messages and raise ProtocolError for text or undecodable frames, while
 * letting the channel's WebSocketError pass through unchanged. wait_for_event reads one frame per
 * call and rejects the first one that is not the awaited event, leaving later frames queued.
 */
#include "speech/protocol/client.h"

#include <deque>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <initializer_list>

namespace tellvane::speech::protocol {
namespace {

using ::testing::HasSubstr;
using ws::MessageChannel;
using ws::WebSocketError;
using ws::WebSocketMessage;

// Turns each int into one char, so the values 0..255 spell out raw frame bytes.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values)
    out.push_back(static_cast<char>(v));
  return out;
}

// A connection that keeps what is sent and hands out queued messages.
class RecordingChannel : public MessageChannel {
public:
  // Each call keeps a copy of the data it was given, so tests can count the frames and compare
  // them.
  void send_binary(std::string_view data) override { sent.emplace_back(data); }
  // Takes messages in the order they were queued.
  WebSocketMessage receive() override {
    // An empty queue acts like a peer that has closed the connection, raising the same error type
    // the real channel uses.
    if (incoming.empty()) throw WebSocketError("WebSocket 连接已被对端关闭");
    // The front is copied before pop_front, which destroys it.
    WebSocketMessage next = incoming.front();
    incoming.pop_front();
    return next;
  }

  // Everything sent so far, one entry per send_binary call.
  std::vector<std::string> sent;
  // Messages for receive to hand back, taken from the front.
  std::deque<WebSocketMessage> incoming;
};

// Each helper is run on a fresh channel and must write exactly one frame.
TEST(SpeechClientOperations, EachOperationSendsExactlyItsFrame) {
  struct Case {
    const char* name;
    std::function<void(MessageChannel&)> operation;
    std::string frame;
  };
  // The case names record what differs: connection events carry no session id, session events
  // carry the id they are given, and a full client request carries neither sequence nor event.
  const std::vector<Case> cases = {
      {"start_connection writes no session id for a connection event",
       [](MessageChannel& ws) { start_connection(ws); },
       bytes({0x11, 0x14, 0x10, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x7B, 0x7D})},
      {"finish_connection", [](MessageChannel& ws) { finish_connection(ws); },
       bytes({0x11, 0x14, 0x10, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 0x7B, 0x7D})},
      {"finish_session carries the session id",
       [](MessageChannel& ws) { finish_session(ws, "abc"); },
       bytes({0x11, 0x14, 0x10, 0x00, 0x00, 0x00, 0x00, 0x66, 0x00, 0x00, 0x00,
              0x03, 0x61, 0x62, 0x63, 0x00, 0x00, 0x00, 0x02, 0x7B, 0x7D})},
      {"full_client_request has neither sequence nor event",
       [](MessageChannel& ws) { full_client_request(ws, "{}"); },
       bytes({0x11, 0x10, 0x10, 0x00, 0x00, 0x00, 0x00, 0x02, 0x7B, 0x7D})},
      {"start_session sends the given payload",
       [](MessageChannel& ws) { start_session(ws, "{\"a\":1}", "s"); },
       bytes({0x11, 0x14, 0x10, 0x00, 0x00, 0x00, 0x00, 0x64, 0x00, 0x00, 0x00, 0x01, 's', 0x00,
              0x00, 0x00, 0x07}) +
           "{\"a\":1}"},
      {"cancel_session", [](MessageChannel& ws) { cancel_session(ws, "s"); },
       bytes({0x11, 0x14, 0x10, 0x00, 0x00, 0x00, 0x00, 0x65, 0x00, 0x00, 0x00, 0x01, 's', 0x00,
              0x00, 0x00, 0x02, 0x7B, 0x7D})},
      {"task_request", [](MessageChannel& ws) { task_request(ws, "x", "s"); },
       bytes({0x11, 0x14, 0x10, 0x00, 0x00, 0x00, 0x00, 0xC8, 0x00, 0x00, 0x00, 0x01, 's', 0x00,
              0x00, 0x00, 0x01, 'x'})},
      {"audio with a sequence flag writes the untouched sequence 0",
       [](MessageChannel& ws) {
         // With a positive-sequence flag, the sequence field is still written, holding 0 because
         // no sequence was set.
         audio_only_client(ws, bytes({1, 2}), MsgTypeFlagBits::PositiveSeq);
       },
       bytes({0x11, 0x21, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x01, 0x02})},
      {"audio without a sequence",
       [](MessageChannel& ws) { audio_only_client(ws, "a", MsgTypeFlagBits::NoSeq); },
       bytes({0x11, 0x20, 0x10, 0x00, 0x00, 0x00, 0x00, 0x01, 'a'})},
  };
  // A new channel per case keeps the frames of one operation apart from the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingChannel channel;
    c.operation(channel);
    // ASSERT stops the case before sent[0] is read if nothing was sent.
    ASSERT_EQ(channel.sent.size(), 1u);
    EXPECT_EQ(channel.sent[0], c.frame);
  }
}

// wait_for_event consumes one frame per call. When that frame is not the awaited type and event,
// it throws at once instead of skipping ahead.
TEST(SpeechClientOperations, WaitForEventFailsAtOnceOnAnotherFrameInsteadOfReadingOn) {
  RecordingChannel channel;
  channel.incoming.push_back(
      {WebSocketMessage::Kind::binary,
       bytes({0x11, 0x94, 0x10, 0x00, 0, 0, 0, 150, 0, 0, 0, 1, 's', 0, 0, 0, 2, 0x7B, 0x7D})});
  channel.incoming.push_back(
      {WebSocketMessage::Kind::binary,
       bytes({0x11, 0x94, 0x10, 0x00, 0, 0, 0, 50, 0, 0, 0, 0, 0, 0, 0, 0})});
  try {
    // The first queued frame is a SessionStarted, which does not match the awaited
    // ConnectionStarted.
    wait_for_event(channel, MsgType::FullServerResponse, EventType::ConnectionStarted);
    ADD_FAILURE() << "accepted SessionStarted for ConnectionStarted";
  } catch (const ProtocolError& e) {
    // The message embeds the rejected frame's text form, the same one Message::to_string produces.
    EXPECT_STREQ(
        e.what(),
        "Unexpected message: MsgType: FullServerResponse, EventType:SessionStarted, Payload: {}");
  }
  // The awaited frame behind it was not consumed.
  EXPECT_EQ(channel.incoming.size(), 1u);
  // A second call now reads the frame left in the queue and accepts it.
  const Message started =
      wait_for_event(channel, MsgType::FullServerResponse, EventType::ConnectionStarted);
  EXPECT_EQ(started.event, EventType::ConnectionStarted);
}

// Text messages and undecodable frames become ProtocolError. A closed connection keeps its
// WebSocketError type, so callers can tell the two apart.
TEST(SpeechClientOperations, ReceivingPassesEveryFailureOnUnchanged) {
  {
    RecordingChannel channel;
    // Only binary messages carry frames; text is rejected with its content quoted.
    channel.incoming.push_back({WebSocketMessage::Kind::text, "hello"});
    try {
      receive_message(channel);
      ADD_FAILURE() << "a text message was accepted";
    } catch (const ProtocolError& e) {
      EXPECT_STREQ(e.what(), "Unexpected text message: hello");
    }
  }
  {
    RecordingChannel channel;
    // A single byte is too short to decode.
    channel.incoming.push_back({WebSocketMessage::Kind::binary, bytes({0x11})});
    EXPECT_THROW(receive_message(channel), ProtocolError);
  }
  {
    // A lost connection stays a network failure, which callers may retry.
    RecordingChannel channel;
    // The queue is empty, so receive throws WebSocketError, and receive_message must not wrap it.
    EXPECT_THROW(receive_message(channel), WebSocketError);
  }
}

} // namespace
} // namespace tellvane::speech::protocol
