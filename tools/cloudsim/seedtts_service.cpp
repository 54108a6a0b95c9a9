/*
 * Simulates a one-way streaming speech synthesis service over a WebSocket.
 * register_seedtts_service puts one shared SeedTtsSim behind the route, and each upgrade goes
 * through handle, which checks the handshake headers, accepts, and runs serve. serve reads exactly
 * one binary request frame, checks it in read_request, then either plays a scripted fault
 * (error_frame, mute) or streams speech through stream. Refusals travel as the Refusal exception,
 * and ConnectionEnded unwinds any path once the socket is gone or was dropped on purpose. Faults
 * are matched by the request's ordinal among this service's recorded requests, and each step notes
 * its result on the connection's record.
 */
#include "cloudsim/seedtts_service.h"

#include "cloudsim/server.h"
#include "cloudsim/sim_context.h"
#include "cloudsim/speech_frames.h"
#include "support/text.h"

#include <algorithm>
#include <chrono>
#include <fmt/format.h>
#include <future>
#include <memory>
#include <set>

namespace cloudsim {

namespace {

namespace text = tellvane::text;
using namespace frames;

// Speech goes out in audio frames of at most this many bytes; a 10000-byte clip becomes frames of
// 4096, 4096 and 1808 bytes.
constexpr std::size_t kChunkBytes = 4096;
// Event codes of the frames sent back: sentence start before any audio, one TTS response per audio
// chunk, sentence end after the last chunk.
constexpr std::int32_t kSentenceStart = 350;
constexpr std::int32_t kSentenceEnd = 351;
constexpr std::int32_t kTtsResponse = 352;

// Only these resource ids pass the handshake; any other value, an absent header included, is
// refused with 403.
const std::set<std::string> kResources = {"seed-tts-2.0", "volc.megatts.default",
                                          "volc.service_type.10029"};

// Words the simulated moderation refuses, as the podcast service does.
constexpr std::string_view kModeratedWords[] = {"天安门事件", "六四事件"};

// Thrown once a write fails or the socket is dropped on purpose; handle catches it so the
// connection ends without a close handshake.
struct ConnectionEnded {};

// The status code and message a refusal carries; read_request and serve throw it, and refuse turns
// it into a frame.
struct Refusal {
  std::uint32_t code;
  std::string message;
};

class SeedTtsSim {
public:
  explicit SeedTtsSim(SimContext& sim) : sim_(sim) {}

  // The request number and started_at are noted before the header check, so a refused handshake
  // still carries them in the record.
  void handle(WsUpgrade& upgrade, int record) {
    const HttpRequest& request = upgrade.request();
    const int number = request_number(record);
    sim_.recorder.note(record, "request", number);
    sim_.recorder.note(record, "started_at", now_seconds());
    // A header refusal answers the HTTP upgrade itself with that status and a JSON error; no
    // WebSocket is opened and no finished_at is noted.
    if (auto refusal = check_headers(request)) {
      sim_.recorder.note(record, "status", refusal->first);
      upgrade.refuse(refusal->first, Json{{"error", refusal->second}});
      return;
    }
    WsConnection& ws = upgrade.accept();
    // close runs only when serve returns normally; after ConnectionEnded the socket is already
    // gone or dropped, so no close frame is sent.
    try {
      serve(ws, record, number);
      ws.close();
    } catch (const ConnectionEnded&) {
    }
    sim_.recorder.note(record, "finished_at", now_seconds());
  }

private:
  // Which request this is since the recording was last cleared, counting from 1.
  int request_number(int record) const {
    // Walks the recording in order, counting this service's entries up to and including this
    // record; entries seedtts, other, seedtts (id 7) give 2 for record 7.
    int number = 0;
    const Json snapshot = sim_.recorder.snapshot();
    for (const auto& r : snapshot["requests"]) {
      if (r.value("service", "") == kSeedTtsService) ++number;
      if (r.value("id", 0) == record) break;
    }
    return number;
  }

  // Checks run in this order: keys (401), then resource (403), then connect id (400); a request
  // lacking both a key and a connect id gets 401.
  static std::optional<std::pair<int, std::string>> check_headers(const HttpRequest& request) {
    if (text::is_blank(request.header("X-Api-App-Key")) ||
        text::is_blank(request.header("X-Api-Access-Key")))
      return std::make_pair(401, std::string("missing X-Api-App-Key or X-Api-Access-Key"));
    if (!kResources.count(request.header("X-Api-Resource-Id")))
      return std::make_pair(403, "resource not granted: " + request.header("X-Api-Resource-Id"));
    if (text::is_blank(request.header("X-Api-Connect-Id")))
      return std::make_pair(400, std::string("missing X-Api-Connect-Id"));
    return std::nullopt;
  }

  // Takes one fault of this kind for this service, but only one with no "request" parameter or one
  // whose "request" equals this connection's number.
  std::optional<Fault> take(const std::string& kind, int number) {
    return sim_.faults.take(kSeedTtsService, {kind}, [number](const Fault& f) {
      return !f.has("request") || f.int_param("request", -1) == number;
    });
  }

  // Any failed write becomes ConnectionEnded, so callers need not check each send.
  void send(WsConnection& ws, const std::string& bytes) {
    if (!ws.send_binary(bytes)) throw ConnectionEnded{};
  }

  // How a refusal reaches the client: an error frame, a SessionFailed event, or the
  // SessionFinished event whose status_code and message say the session failed.
  enum class RefusalForm { error_frame, session_failed, session_finished };

  void refuse(WsConnection& ws, int record, const Refusal& refusal, RefusalForm form,
              const std::string& session_id) {
    // The outcome is noted before sending, so the record keeps the error even if the send itself
    // fails.
    sim_.recorder.note(record, "outcome", "error: " + refusal.message);
    switch (form) {
    case RefusalForm::session_failed:
      send(ws, event_frame(kFullServerResponse, SessionFailed, session_id,
                           Json{{"status_code", refusal.code}, {"error", refusal.message}}.dump()));
      break;
    case RefusalForm::session_finished:
      send(ws,
           event_frame(kFullServerResponse, SessionFinished, session_id,
                       Json{{"status_code", refusal.code}, {"message", refusal.message}}.dump()));
      break;
    case RefusalForm::error_frame:
      send(ws, error_frame(refusal.code,
                           Json{{"status_code", refusal.code}, {"error", refusal.message}}.dump()));
      break;
    }
  }

  // Any other event name, an empty one included, falls back to a plain error frame.
  static RefusalForm refusal_form(const std::string& event) {
    if (event == "session_failed") return RefusalForm::session_failed;
    if (event == "session_finished") return RefusalForm::session_finished;
    return RefusalForm::error_frame;
  }

  // The request's text and speech rate, or the refusal a real service would give.
  static std::pair<std::string, int> read_request(const ClientFrame& frame) {
    // The first frame must be a full client request without a sequence flag; anything else is
    // refused with 45000000.
    if (frame.type != kFullClientRequest || frame.flags != kNoSeq)
      throw Refusal{45000000, "expected one full client request without sequence or event"};
    // Parsing with exceptions off yields a discarded value on bad JSON, which is not an object and
    // so falls into the req_params refusal.
    const Json request = Json::parse(frame.payload, nullptr, false);
    if (!request.is_object() || !request.contains("req_params") ||
        !request["req_params"].is_object())
      throw Refusal{45000001, "invalid param: req_params"};
    const Json& params = request["req_params"];
    const std::string speaker = params.value("speaker", std::string());
    const std::string spoken = params.value("text", std::string());
    if (text::is_blank(speaker)) throw Refusal{45000001, "invalid param: speaker"};
    if (text::is_blank(spoken)) throw Refusal{45000001, "invalid param: text is empty"};
    const Json audio = params.value("audio_params", Json::object());
    if (!audio.is_object() || audio.value("format", std::string()) != "mp3")
      throw Refusal{45000001, "invalid param: audio_params.format"};
    // The rate defaults to 0 when absent and must be an integer from -50 to 100 inclusive; 1.5 or
    // 101 are refused.
    const Json rate = audio.value("speech_rate", Json(0));
    if (!rate.is_number_integer() || rate.get<int>() < -50 || rate.get<int>() > 100)
      throw Refusal{45000001, "invalid param: audio_params.speech_rate"};
    // When given, additions must be a string holding a JSON object; an object placed directly, or
    // a string that is not an object, is refused.
    if (params.contains("additions")) {
      // The additions travel as JSON text inside the JSON, as the service documents them.
      const Json additions =
          params["additions"].is_string()
              ? Json::parse(params["additions"].get<std::string>(), nullptr, false)
              : Json();
      if (!additions.is_object()) throw Refusal{45000001, "invalid param: additions"};
    }
    // The content check runs only after every parameter has passed, so a request that is both
    // malformed and moderated gets the parameter error.
    for (auto word : kModeratedWords)
      if (spoken.find(word) != std::string::npos)
        throw Refusal{50400000, "TextRiskAuditFailed: content filter rejected the text"};
    return {spoken, rate.get<int>()};
  }

  void serve(WsConnection& ws, int record, int number) {
    auto message = ws.receive();
    if (!message) throw ConnectionEnded{};
    // The session id comes from the record id: record 12 gives "seedtts-12".
    const std::string session_id = "seedtts-" + std::to_string(record);
    ClientFrame frame;
    try {
      if (message->text) throw Refusal{45000000, "text messages are not part of the protocol"};
      try {
        frame = decode_client(message->data);
      } catch (const FrameError& e) {
        // A malformed frame is recorded before the refusal so the record shows why it failed.
        sim_.recorder.add_frame(record, Json{{"malformed", e.what()}});
        throw Refusal{45000000, std::string("malformed frame: ") + e.what()};
      }
      sim_.recorder.add_frame(record, frame.to_json());
      const auto [spoken, rate] = read_request(frame);
      sim_.recorder.note(record, "text", spoken);
      // The error_frame fault is taken only after the request passed its checks, so an invalid
      // request is refused normally and the fault stays pending; its code defaults to 50000000 and
      // "event" picks the form.
      if (auto fault = take("error_frame", number)) {
        refuse(ws, record,
               {static_cast<std::uint32_t>(fault->int_param("code", 50000000)),
                fault->string_param("message", "internal error")},
               refusal_form(fault->string_param("event", "")), session_id);
        return;
      }
      if (auto fault = take("mute", number)) {
        // Waits up to the fault's seconds without sending; listen_silently returns true if the
        // client hung up first, and the socket is dropped either way.
        const bool client_left =
            ws.listen_silently(std::chrono::seconds(fault->int_param("seconds", 30)));
        sim_.recorder.note(record, "outcome",
                           client_left ? "muted until the client hung up" : "muted, then hung up");
        ws.drop();
        throw ConnectionEnded{};
      }
      stream(ws, record, number, session_id, spoken, rate);
    } catch (const Refusal& refusal) {
      // Refusals from the frame checks always go out as a plain error frame.
      refuse(ws, record, refusal, RefusalForm::error_frame, session_id);
    }
  }

  void stream(WsConnection& ws, int record, int number, const std::string& session_id,
              const std::string& spoken, int rate) {
    // The drop fault is taken before any frame, so it is used up even when the clip has fewer
    // chunks than after_chunks, in which case the stream finishes normally.
    const auto drop = take("drop", number);
    send(ws, event_frame(kFullServerResponse, kSentenceStart, session_id,
                         Json{{"text", spoken}}.dump()));
    const Clip clip = speak_keeping_alive(ws, spoken, rate);
    const std::size_t drop_after =
        drop ? static_cast<std::size_t>(std::max(drop->int_param("after_chunks", 1), 0)) : 0;
    std::size_t chunk = 0;
    for (std::size_t offset = 0; offset < clip.mp3.size(); offset += kChunkBytes, ++chunk) {
      // With after_chunks 2, chunks 0 and 1 are sent and the drop happens at chunk 2, noted as
      // "dropped after 2 audio frames".
      if (drop && chunk == drop_after) {
        sim_.recorder.note(record, "outcome", fmt::format("dropped after {} audio frames", chunk));
        sim_.recorder.note(record, "finished_at", now_seconds());
        ws.drop();
        throw ConnectionEnded{};
      }
      send(ws, event_frame(kAudioOnlyServer, kTtsResponse, session_id,
                           std::string_view(clip.mp3).substr(offset, kChunkBytes), 0));
    }
    send(ws, event_frame(kFullServerResponse, kSentenceEnd, session_id, "{}"));
    // The audio is remembered only after every chunk went out, so a dropped stream leaves nothing
    // behind.
    sim_.audio.remember({Segment{spoken, "", number, clip.mp3}});
    sim_.recorder.note(record, "audio_ms", clip.duration_ms);
    sim_.recorder.note(record, "outcome", "finished");
    send(ws, event_frame(kFullServerResponse, SessionFinished, session_id,
                         Json{{"status_code", 20000000}, {"message", "OK"}}.dump()));
  }

  Clip speak_keeping_alive(WsConnection& ws, const std::string& spoken, int rate) {
    // Synthesis, with the service's simulated latency, runs on its own thread while this thread
    // pings every 200 ms, so the connection does not sit idle; get waits for the worker, which
    // captures by reference.
    auto pending = std::async(std::launch::async, [&] {
      sim_.latency.pause(kSeedTtsService);
      return sim_.audio.speak(spoken, 0, rate);
    });
    while (pending.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready)
      ws.ping();
    return pending.get();
  }

  SimContext& sim_;
};

} // namespace

void register_seedtts_service(Router& router, SimContext& sim) {
  // One instance serves all connections; it holds only the SimContext reference, so per-connection
  // state lives in the handler's locals.
  auto service = std::make_shared<SeedTtsSim>(sim);
  router.websocket(kSeedTtsPath, kSeedTtsService,
                   [service](WsUpgrade& upgrade, int record) { service->handle(upgrade, record); });
}

std::vector<std::pair<std::string, std::string>> seedtts_endpoint_lines(const SimContext& sim) {
  // The single line pairs the variable name with the WebSocket base plus kSeedTtsPath.
  return {{"VOLC_TTS_SINGLE_WS_URL", sim.ws_base() + kSeedTtsPath}};
}

} // namespace cloudsim
