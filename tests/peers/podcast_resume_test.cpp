// Volcengine's podcast service (the "播客" WebSocket API) as its documentation describes it, on
// loopback: binary frames of protocol v3 (a 4-byte header, the event number, the session id or
// connect id with its size, the payload with its size, all big-endian), one round per spoken
// turn. The round's id arrives only with PodcastRoundStart; PodcastRoundEnd need not repeat it.
// After a lost connection the client asks, in "retry_info", to continue the task of its first
// session after the last round that truly finished, and the service continues from there.

#include "common/temp_dir.h"
#include "peers/loopback_peer.h"
#include "peers/peer_home.h"
#include "speech/tts_doubao.h"
#include "support/json_file.h"
#include "support/text.h"

#include <cstdint>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <mutex>
#include <variant>

namespace tellvane::speech {
namespace {

namespace fs = std::filesystem;
using testing::peers::PeerHome;
using testing::peers::PeerWebSocket;
using testing::peers::WebSocketPeer;

constexpr const char* APP_ID = "peer-app-id";
constexpr const char* ACCESS_KEY = "peer-access-key";

// Message types, serializations and events of the protocol.
constexpr std::uint8_t FULL_CLIENT_REQUEST = 0b0001;
constexpr std::uint8_t FULL_SERVER_RESPONSE = 0b1001;
constexpr std::uint8_t AUDIO_ONLY_SERVER = 0b1011;
constexpr std::uint8_t WITH_EVENT = 0b0100;
constexpr std::uint8_t RAW = 0;
constexpr std::uint8_t JSON_SERIALIZED = 1;
enum Event : std::int32_t {
  START_CONNECTION = 1,
  FINISH_CONNECTION = 2,
  CONNECTION_STARTED = 50,
  CONNECTION_FINISHED = 52,
  START_SESSION = 100,
  FINISH_SESSION = 102,
  SESSION_STARTED = 150,
  SESSION_FINISHED = 152,
  USAGE_RESPONSE = 154,
  PODCAST_ROUND_START = 360,
  PODCAST_ROUND_RESPONSE = 361,
  PODCAST_ROUND_END = 362,
  PODCAST_END = 363,
  // Not one of the events above: the service adds events over time.
  SOME_NEWER_EVENT = 377,
};

std::string u32(std::uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
          static_cast<char>(value >> 8), static_cast<char>(value)};
}

std::uint32_t read_u32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i)
    value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// A server frame: session events carry the session id, connection events the connect id.
std::string server_frame(std::uint8_t type, std::uint8_t serialization, Event event,
                         std::string_view id, std::string_view payload) {
  std::string frame = {0x11, static_cast<char>(type << 4 | WITH_EVENT),
                       static_cast<char>(serialization << 4), 0};
  frame += u32(static_cast<std::uint32_t>(event));
  frame += u32(static_cast<std::uint32_t>(id.size()));
  frame += id;
  frame += u32(static_cast<std::uint32_t>(payload.size()));
  frame += payload;
  return frame;
}

std::string event_frame(Event event, std::string_view id, const Json& payload) {
  return server_frame(FULL_SERVER_RESPONSE, JSON_SERIALIZED, event, id, payload.dump());
}

struct ClientFrame {
  std::int32_t event = 0;
  std::string session_id;
  std::string payload;
};

// A client frame as the protocol defines it, or why it is not one.
std::variant<ClientFrame, std::string> parse_client_frame(std::string_view bytes) {
  if (bytes.size() < 12) return std::string("frame of ") + std::to_string(bytes.size()) + " bytes";
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  if (byte(0) != 0x11) return fmt::format("version/header size byte {:#04x}", byte(0));
  if (byte(1) >> 4 != FULL_CLIENT_REQUEST || (byte(1) & 0x0F) != WITH_EVENT)
    return fmt::format("message type byte {:#04x}", byte(1));
  if (byte(2) != (JSON_SERIALIZED << 4)) return fmt::format("serialization byte {:#04x}", byte(2));
  ClientFrame frame;
  frame.event = static_cast<std::int32_t>(read_u32(bytes, 4));
  std::size_t at = 8;
  if (frame.event != START_CONNECTION && frame.event != FINISH_CONNECTION) {
    const std::uint32_t size = read_u32(bytes, at);
    at += 4;
    if (at + size + 4 > bytes.size()) return std::string("session id runs past the frame");
    frame.session_id = std::string(bytes.substr(at, size));
    at += size;
  }
  const std::uint32_t size = read_u32(bytes, at);
  at += 4;
  if (at + size != bytes.size()) return std::string("payload size does not match the frame");
  frame.payload = std::string(bytes.substr(at, size));
  return frame;
}

// Where the first session breaks off after rounds 0 and 1 have finished.
enum class Break {
  inside_round,   // round 2 has begun and sent part of its audio when the connection goes
  between_rounds, // the connection goes right after round 1 ended
  failed_round,   // round 2 ends with is_error
};

// Each round's audio: two chunks no other round shares.
std::string chunk(int round, char part) {
  return fmt::format("<round {} part {}|{}>", round, part, std::string(40 + round, part));
}
std::string round_audio(int round) {
  return chunk(round, 'a') + chunk(round, 'b');
}

class PodcastPeer {
public:
  explicit PodcastPeer(Break where)
      : where_(where), ws_([this](PeerWebSocket& ws) { converse(ws); }) {}

  std::string url() const { return ws_.url(); }
  // Departures from the documented conversation, in the peer's words.
  std::vector<std::string> violations() const {
    std::lock_guard lock(mutex_);
    auto out = violations_;
    for (const auto& fault : ws_.faults())
      out.push_back("peer fault: " + fault);
    return out;
  }
  std::vector<Json> session_requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

private:
  void violation(std::string what) {
    std::lock_guard lock(mutex_);
    violations_.push_back(std::move(what));
  }

  std::optional<ClientFrame> next(PeerWebSocket& ws, Event expected) {
    auto bytes = ws.receive();
    if (!bytes) {
      violation(fmt::format("connection ended while waiting for event {}", int(expected)));
      return std::nullopt;
    }
    auto parsed = parse_client_frame(*bytes);
    if (auto* why = std::get_if<std::string>(&parsed)) {
      violation("malformed client frame: " + *why);
      return std::nullopt;
    }
    auto frame = std::get<ClientFrame>(parsed);
    if (frame.event != expected) {
      violation(fmt::format("event {} where {} belongs", frame.event, int(expected)));
      return std::nullopt;
    }
    return frame;
  }

  void check_handshake(const PeerWebSocket& ws) {
    const auto& h = ws.handshake();
    const std::pair<const char*, const char*> expected[] = {
        {"X-Api-App-Id", APP_ID},
        {"X-Api-Access-Key", ACCESS_KEY},
        {"X-Api-Resource-Id", "volc.service_type.10050"},
        {"X-Api-App-Key", "aGjiRDfUWi"},
    };
    for (const auto& [name, value] : expected)
      if (h.header(name) != value) violation(fmt::format("{} is \"{}\"", name, h.header(name)));
    if (h.header("X-Api-Connect-Id").empty()) violation("no X-Api-Connect-Id");
  }

  // Which round this session starts with, after checking what the client asked for.
  int first_round(const Json& request, int session) {
    const bool retry = request.contains("retry_info");
    if (session == 0) {
      if (retry) violation("the first session already carries retry_info");
      return 0;
    }
    if (!retry) {
      violation("the resumed session carries no retry_info and starts the task over");
      return 0;
    }
    const Json& info = request["retry_info"];
    if (info.value("retry_task_id", Json()) != Json(first_session_id_))
      violation("retry_task_id " + info.value("retry_task_id", Json()).dump() +
                " is not the first session's id " + first_session_id_);
    const Json last = info.value("last_finished_round_id", Json());
    if (last != Json(1)) violation("last_finished_round_id " + last.dump() + ", not 1");
    return last.is_number_integer() ? last.get<int>() + 1 : 0;
  }

  void send_round(PeerWebSocket& ws, const std::string& session_id, int round, const Json& line) {
    ws.send_binary(event_frame(PODCAST_ROUND_START, session_id,
                               Json{{"round_id", round},
                                    {"speaker", line.value("speaker", "")},
                                    {"text_type", "dialogue"},
                                    {"text", line.value("text", "")}}));
    ws.send_binary(server_frame(AUDIO_ONLY_SERVER, RAW, PODCAST_ROUND_RESPONSE, session_id,
                                chunk(round, 'a')));
    ws.send_binary(server_frame(AUDIO_ONLY_SERVER, RAW, PODCAST_ROUND_RESPONSE, session_id,
                                chunk(round, 'b')));
    ws.send_binary(event_frame(PODCAST_ROUND_END, session_id, Json{{"audio_duration", 1.25}}));
  }

  void converse(PeerWebSocket& ws) {
    check_handshake(ws);
    const std::string connect_id = ws.handshake().header("X-Api-Connect-Id");
    if (!next(ws, START_CONNECTION)) return;
    ws.send_binary(event_frame(CONNECTION_STARTED, connect_id, Json::object()));
    const auto start = next(ws, START_SESSION);
    if (!start) return;
    const std::string session_id = start->session_id;
    const Json request = json_file::parse(start->payload).value_or(Json());
    int session = 0;
    {
      std::lock_guard lock(mutex_);
      session = static_cast<int>(requests_.size());
      requests_.push_back(request);
      if (session == 0) first_session_id_ = session_id;
    }
    ws.send_binary(event_frame(SESSION_STARTED, session_id, Json::object()));
    if (!next(ws, FINISH_SESSION)) return;

    const Json lines = request.value("nlp_texts", Json::array());
    if (lines.empty()) violation("the session asks for no nlp_texts");
    for (int round = first_round(request, session); round < static_cast<int>(lines.size());
         ++round) {
      if (session == 0 && round == 2) {
        if (where_ == Break::between_rounds) return ws.drop();
        ws.send_binary(event_frame(PODCAST_ROUND_START, session_id,
                                   Json{{"round_id", 2}, {"speaker", lines[2]["speaker"]}}));
        ws.send_binary(server_frame(AUDIO_ONLY_SERVER, RAW, PODCAST_ROUND_RESPONSE, session_id,
                                    chunk(2, 'a')));
        if (where_ == Break::inside_round) return ws.drop();
        ws.send_binary(event_frame(PODCAST_ROUND_END, session_id,
                                   Json{{"is_error", true}, {"error_msg", "round failed"}}));
        // The client gives the session up and closes.
        while (ws.receive()) {
        }
        return;
      }
      send_round(ws, session_id, round, lines[round]);
      if (round == 0)
        ws.send_binary(event_frame(SOME_NEWER_EVENT, session_id, Json{{"hint", "newer"}}));
    }
    ws.send_binary(event_frame(
        PODCAST_END, session_id,
        Json{{"meta_info", {{"audio_url", "https://speech.example.invalid/podcast.mp3"}}}}));
    ws.send_binary(
        event_frame(USAGE_RESPONSE, session_id,
                    Json{{"usage", {{"input_text_tokens", 120}, {"output_audio_tokens", 900}}}}));
    ws.send_binary(event_frame(SESSION_FINISHED, session_id,
                               Json{{"status_code", 20000000}, {"message", "ok"}}));
    if (!next(ws, FINISH_CONNECTION)) return;
    ws.send_binary(event_frame(CONNECTION_FINISHED, connect_id, Json::object()));
    while (ws.receive()) {
    }
  }

  const Break where_;
  mutable std::mutex mutex_;
  std::vector<std::string> violations_;
  std::vector<Json> requests_;
  std::string first_session_id_;
  WebSocketPeer ws_; // last: stops serving before the state above goes
};

// How often each round's audio occurs in the file, for a failure message.
std::string round_census(const std::string& file, int rounds) {
  std::string out;
  for (int round = 0; round < rounds; ++round) {
    int count = 0;
    const std::string needle = chunk(round, 'a');
    for (auto at = file.find(needle); at != std::string::npos; at = file.find(needle, at + 1))
      ++count;
    out += fmt::format("round {}: {} time(s); ", round, count);
  }
  return out;
}

TEST(PodcastResumePeer, ResumesAfterTheLastRoundThatFinished) {
  const std::vector<authoring::DialogueLine> dialogue = {
      {"主持人甲", "大家好，今天聊聊灯塔。", ""}, {"主持人乙", "灯塔建于清朝末年。", ""},
      {"主持人甲", "守塔人一家三代相传。", ""},   {"主持人乙", "每天日落前点亮灯火。", ""},
      {"主持人甲", "感谢收听，下期再见。", ""},
  };
  std::string text;
  for (const auto& line : dialogue)
    text += "【" + line.speaker + "】" + line.text + "\n";
  std::string expected;
  for (int round = 0; round < static_cast<int>(dialogue.size()); ++round)
    expected += round_audio(round);

  struct Case {
    const char* name;
    Break where;
  } cases[] = {
      {"cut_inside_a_round", Break::inside_round},
      {"cut_between_rounds", Break::between_rounds},
      {"round_ended_with_is_error", Break::failed_round},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PodcastPeer service(c.where);
    PeerHome home({{"VOLC_TTS_APP_KEY", APP_ID},
                   {"VOLC_TTS_ACCESS_KEY", ACCESS_KEY},
                   {"VOLC_TTS_WS_URL", service.url()}});
    const fs::path output = home.path() / "audio" / "podcast.mp3";
    PodcastTiming timing;
    timing.retry_pause = std::chrono::milliseconds(10);
    PodcastOverrides overrides;
    overrides.action = 3;

    try {
      generate_podcast_with_timing(text, output, dialogue, overrides, timing);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what() << "\n" << text::join(service.violations(), "\n");
      continue;
    }
    EXPECT_EQ(text::join(service.violations(), "\n"), "");
    EXPECT_EQ(service.session_requests().size(), 2u);
    const std::string written = testing::read_file(output);
    EXPECT_EQ(written, expected) << round_census(written, static_cast<int>(dialogue.size()));
  }
}

} // namespace
} // namespace tellvane::speech
