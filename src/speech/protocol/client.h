#pragma once

// The frame operations of a speech conversation: each sending operation builds one frame, logs
// it and sends it as one binary WebSocket message; the receiving ones read one message, decode
// it and log it. The logger is "SpeechProtocol".

#include "speech/protocol/message.h"
#include "support/websocket.h"

#include <string>
#include <string_view>

namespace tellvane::speech::protocol {

void full_client_request(ws::MessageChannel& ws, std::string_view payload);
// With PositiveSeq or NegativeSeq the frame carries the record's sequence, which stays 0.
void audio_only_client(ws::MessageChannel& ws, std::string_view payload, MsgTypeFlagBits flag);
void start_connection(ws::MessageChannel& ws);
void finish_connection(ws::MessageChannel& ws);
void start_session(ws::MessageChannel& ws, std::string_view payload, std::string_view session_id);
void finish_session(ws::MessageChannel& ws, std::string_view session_id);
void cancel_session(ws::MessageChannel& ws, std::string_view session_id);
void task_request(ws::MessageChannel& ws, std::string_view payload, std::string_view session_id);

// The next frame. A text message fails with ProtocolError("Unexpected text message: …"); a
// frame that does not decode fails with its ProtocolError; a lost connection with its
// WebSocketError. Every failure is logged and passed on unchanged.
Message receive_message(ws::MessageChannel& ws);

// Exactly one frame, which must have this type and event; anything else fails with
// ProtocolError("Unexpected message: …") without reading further.
Message wait_for_event(ws::MessageChannel& ws, MsgType type, EventType event);

} // namespace tellvane::speech::protocol
