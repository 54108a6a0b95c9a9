/*
 * Turns each conversation step into one protocol Message and sends it, and reads frames until one
 * it can use arrives. Every sender goes through send, which encodes with Message::marshal, logs
 * the record and writes the bytes. Event frames come from event_frame with the WithEvent flag, so
 * the encoder adds the event number and, for session events, the session id. The receiving side
 * uses the same logger and decodes with Message::from_bytes. Connection and finish or cancel
 * frames carry an empty JSON object "{}" as their payload.
 */
#include "speech/protocol/client.h"

#include "support/logging.h"

#include <fmt/format.h>

namespace tellvane::speech::protocol {

namespace {

// Created once on first use; the language makes the initialisation of this function-local static
// thread-safe, and every sender and receiver here shares it.
const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = logging::get("SpeechProtocol");
  return log;
}

void send(ws::MessageChannel& ws, const Message& message) {
  // Encode first: a record that cannot be encoded is never announced as sent.
  const std::string bytes = message.marshal();
  logger()->info("Sending: {}", message.to_string());
  ws.send_binary(bytes);
}

// marshal writes the event number after the header, then the session id for session events (even
// when empty, as a zero length), and no id for StartConnection or FinishConnection, then the
// payload.
Message event_frame(EventType event, std::string_view session_id, std::string_view payload) {
  Message message;
  message.type = MsgType::FullClientRequest;
  message.flag = MsgTypeFlagBits::WithEvent;
  message.event = event;
  message.session_id = std::string(session_id);
  message.payload = std::string(payload);
  return message;
}

} // namespace

// With NoSeq and no event the encoder writes neither a sequence nor an event, only the sized
// payload after the header.
void full_client_request(ws::MessageChannel& ws, std::string_view payload) {
  Message message;
  message.type = MsgType::FullClientRequest;
  message.flag = MsgTypeFlagBits::NoSeq;
  message.payload = std::string(payload);
  send(ws, message);
}

void audio_only_client(ws::MessageChannel& ws, std::string_view payload, MsgTypeFlagBits flag) {
  Message message;
  message.type = MsgType::AudioOnlyClient;
  message.flag = flag;
  message.payload = std::string(payload);
  send(ws, message);
}

// The session id passed is empty, and as a connection event none is written on the wire anyway.
void start_connection(ws::MessageChannel& ws) {
  send(ws, event_frame(EventType::StartConnection, {}, "{}"));
}

void finish_connection(ws::MessageChannel& ws) {
  send(ws, event_frame(EventType::FinishConnection, {}, "{}"));
}

void start_session(ws::MessageChannel& ws, std::string_view payload, std::string_view session_id) {
  send(ws, event_frame(EventType::StartSession, session_id, payload));
}

void finish_session(ws::MessageChannel& ws, std::string_view session_id) {
  send(ws, event_frame(EventType::FinishSession, session_id, "{}"));
}

void cancel_session(ws::MessageChannel& ws, std::string_view session_id) {
  send(ws, event_frame(EventType::CancelSession, session_id, "{}"));
}

void task_request(ws::MessageChannel& ws, std::string_view payload, std::string_view session_id) {
  send(ws, event_frame(EventType::TaskRequest, session_id, payload));
}

Message receive_message(ws::MessageChannel& ws) {
  try {
    while (true) {
      // Blocks until the next WebSocket message; a lost connection surfaces here as an exception
      // and reaches the catch below.
      ws::WebSocketMessage incoming = ws.receive();
      if (incoming.kind == ws::WebSocketMessage::Kind::text)
        throw ProtocolError(fmt::format("Unexpected text message: {}", incoming.data));
      Message message = Message::from_bytes(incoming.data);
      // The service adds events over time; one this client does not know carries nothing it
      // acts on, so it is passed over rather than ending the session.
      if (!is_known_event(message.event)) {
        logger()->warn("跳过未知事件 {}：{}", static_cast<std::int32_t>(message.event),
                       message.to_string());
        continue;
      }
      logger()->info("Received: {}", message.to_string());
      return message;
    }
  } catch (const std::exception& e) {
    logger()->error("Failed to receive message: {}", e.what());
    throw;
  }
}

Message wait_for_event(ws::MessageChannel& ws, MsgType type, EventType event) {
  // Unknown events are already passed over inside receive_message, so the frame checked here is
  // the first known one; a known frame of another type or event ends the wait rather than being
  // skipped.
  Message message = receive_message(ws);
  if (message.type != type || message.event != event)
    throw ProtocolError(fmt::format("Unexpected message: {}", message.to_string()));
  return message;
}

} // namespace tellvane::speech::protocol
