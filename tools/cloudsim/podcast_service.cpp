/*
 * Simulates a streaming podcast synthesis service over a binary WebSocket protocol. After a header
 * check, serve reads client frames in a loop and answers StartConnection, StartSession, which runs
 * a whole session, and FinishConnection. A session turns its request into a task of rounds, waits
 * for FinishSession, and then for each round sends a start event, the synthesised MP3 in 4096-byte
 * chunks and an end event, consulting the fault book before each round. Tasks are kept by session
 * id in a map shared by all connections under one mutex. A later session with retry_info can
 * therefore resume after the last finished round, and once every round of a task has been
 * delivered, the assembled podcast is remembered in the audio store.
 */
#include "cloudsim/podcast_service.h"

#include "cloudsim/server.h"
#include "cloudsim/sim_context.h"
#include "cloudsim/speech_frames.h"
#include "support/text.h"

#include <chrono>
#include <fmt/format.h>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace cloudsim {

namespace {

namespace text = tellvane::text;
using namespace frames;

// Size of each audio frame; a 10000-byte clip goes out as 4096, 4096 and 1808 bytes.
constexpr std::size_t kChunkBytes = 4096;

// Words the simulated moderation refuses, so that the client's own clean-up is exercised end
// to end: a sanitised script passes, a raw one does not.
constexpr std::string_view kModeratedWords[] = {"天安门事件", "六四事件"};

// One spoken turn of the dialogue.
struct Round {
  std::string speaker; // voice id
  // 0 or 1: which of the two requested voices speaks; it is also passed to the speech maker.
  int slot = 0;
  std::string text;
};

// One podcast task: the rounds decided by its first session, the speech rate, and the audio of
// every round delivered so far, kept until the whole podcast has gone out.
struct Task {
  // Fixed when the task is created; a resumed session never changes them.
  std::vector<Round> rounds;
  int speech_rate = 0;
  // Round index to MP3 bytes. The podcast is complete when there is one entry per round, whichever
  // sessions delivered them.
  std::map<std::size_t, std::string> delivered;
  bool remembered = false;
};

// The connection was cut on purpose (a fault) or the client went away.
struct ConnectionEnded {};

// A request the service refuses with an error frame.
struct Refusal {
  // Sent both as the error frame's code and as status_code in its JSON.
  std::uint32_t code;
  std::string message;
};

// For "【name】rest" it sets speaker to name and returns rest stripped. A line that does not start
// with the tag, or has no closing bracket, is returned unchanged with speaker cleared.
std::string strip_speaker_tag(const std::string& line, std::string& speaker) {
  static constexpr std::string_view open = "【";
  static constexpr std::string_view close = "】";
  if (line.rfind(open, 0) == 0) {
    const auto end = line.find(close);
    if (end != std::string::npos) {
      speaker = line.substr(open.size(), end - open.size());
      return text::strip(line.substr(end + close.size()));
    }
  }
  speaker.clear();
  return line;
}

// A summary text becomes a dialogue: its lines (or, for a single paragraph, its sentences)
// alternate between the two voices; "【name】" tags keep one voice per name.
std::vector<Round> rounds_from_text(const std::string& input,
                                    const std::vector<std::string>& voices) {
  // Each non-blank line, stripped, is one piece.
  std::vector<std::string> pieces;
  for (const auto& line : text::split_lines(input))
    if (!text::is_blank(line)) pieces.push_back(text::strip(line));
  // A single piece is split after each of the five sentence-ending marks, and each mark stays with
  // its sentence. A trailing part without a mark becomes a last sentence.
  if (pieces.size() == 1) {
    std::vector<std::string> sentences;
    std::string current;
    std::size_t pos = 0;
    const std::string& only = pieces.front();
    while (pos < only.size()) {
      const std::size_t start = pos;
      const char32_t cp = text::next_code_point(only, pos);
      current += only.substr(start, pos - start);
      if (cp == U'。' || cp == U'！' || cp == U'？' || cp == U'!' || cp == U'?') {
        if (!text::is_blank(current)) sentences.push_back(text::strip(current));
        current.clear();
      }
    }
    if (!text::is_blank(current)) sentences.push_back(text::strip(current));
    pieces = sentences;
  }
  std::vector<Round> rounds;
  std::map<std::string, int> slot_of;
  // Tagged names get slots in the order first seen, alternating 0, 1, 0…, so a third name shares
  // slot 0 with the first. An untagged piece takes its slot from the count of rounds kept so far.
  for (const auto& piece : pieces) {
    std::string name;
    std::string spoken = strip_speaker_tag(piece, name);
    // A piece that is only a tag adds no round and does not shift the alternation.
    if (text::is_blank(spoken)) continue;
    int slot;
    if (!name.empty()) {
      auto it = slot_of.find(name);
      if (it == slot_of.end())
        it = slot_of.emplace(name, static_cast<int>(slot_of.size() % 2)).first;
      slot = it->second;
    } else {
      slot = static_cast<int>(rounds.size() % 2);
    }
    rounds.push_back({voices[static_cast<std::size_t>(slot)], slot, spoken});
  }
  return rounds;
}

// A fixed four-round script around the prompt cut to 40 code points, alternating voices and
// starting with the first.
std::vector<Round> rounds_from_topic(const std::string& prompt,
                                     const std::vector<std::string>& voices) {
  const std::string topic = text::cp_cut(text::strip(prompt), 40);
  const std::vector<std::string> lines = {
      fmt::format("大家好，欢迎收听本期播客。今天我们聊一聊：{}。", topic),
      "好的，这个话题很有意思，我们从头说起。",
      fmt::format("关于{}，背后有不少值得细说的地方。", topic),
      "感谢收听，我们下期再见。",
  };
  std::vector<Round> rounds;
  for (std::size_t i = 0; i < lines.size(); ++i)
    rounds.push_back({voices[i % 2], static_cast<int>(i % 2), lines[i]});
  return rounds;
}

// Each speaker must be one of the two voice ids from speaker_info. Items whose text strips to
// empty are skipped, and one malformed item refuses the whole request.
std::vector<Round> rounds_from_nlp_texts(const Json& items,
                                         const std::vector<std::string>& voices) {
  if (!items.is_array())
    throw Refusal{45000001, "podcasttts invalid param: nlp_texts must be a list"};
  std::vector<Round> rounds;
  for (const auto& item : items) {
    if (!item.is_object() || !item.contains("speaker") || !item["speaker"].is_string() ||
        !item.contains("text") || !item["text"].is_string())
      throw Refusal{45000001, "podcasttts invalid param: nlp_texts items need speaker and text"};
    const std::string speaker = item["speaker"].get<std::string>();
    const std::string spoken = text::strip(item["text"].get<std::string>());
    if (spoken.empty()) continue;
    int slot;
    if (speaker == voices[0])
      slot = 0;
    else if (speaker == voices[1])
      slot = 1;
    else
      throw Refusal{45000001, "podcasttts invalid param: nlp_texts speaker " + speaker +
                                  " is not in speaker_info"};
    rounds.push_back({speaker, slot, spoken});
  }
  return rounds;
}

class PodcastSim {
public:
  explicit PodcastSim(SimContext& sim) : sim_(sim) {}

  // A request that fails check_headers is refused at the upgrade with an HTTP status. Otherwise a
  // drop fault with after_frames is taken once, at accept time, and governs every later send on
  // this connection. ConnectionEnded ends the handler without further output.
  void handle(WsUpgrade& upgrade, int record) {
    const HttpRequest& request = upgrade.request();
    if (auto refusal = check_headers(request)) {
      sim_.recorder.note(record, "status", refusal->first);
      upgrade.refuse(refusal->first, Json{{"error", refusal->second}});
      return;
    }
    Connection connection{upgrade.accept(), record, request.header("X-Api-Connect-Id"),
                          sim_.faults.take(kPodcastService, {"drop"},
                                           [](const Fault& f) { return f.has("after_frames"); }),
                          false};
    try {
      serve(connection);
    } catch (const ConnectionEnded&) {
    }
  }

private:
  struct Connection {
    WsConnection& ws;
    int record;
    std::string connect_id;
    std::optional<Fault> drop_after_frames;
    bool started = false;
  };

  // The first problem found decides the answer: missing app id or access key 401, wrong app key
  // 401, wrong resource 403, missing connect id 400.
  std::optional<std::pair<int, std::string>> check_headers(const HttpRequest& request) const {
    if (text::is_blank(request.header("X-Api-App-Id")) ||
        text::is_blank(request.header("X-Api-Access-Key")))
      return std::make_pair(401, std::string("missing X-Api-App-Id or X-Api-Access-Key"));
    if (request.header("X-Api-App-Key") != kPodcastAppKey)
      return std::make_pair(401, std::string("invalid X-Api-App-Key"));
    if (request.header("X-Api-Resource-Id") != kPodcastResourceId)
      return std::make_pair(403, "resource not granted: " + request.header("X-Api-Resource-Id"));
    if (text::is_blank(request.header("X-Api-Connect-Id")))
      return std::make_pair(400, std::string("missing X-Api-Connect-Id"));
    return std::nullopt;
  }

  // With an after_frames fault, once frames_sent reaches that count (default 1), the next send
  // cuts the connection instead of sending.
  void send(Connection& c, const std::string& bytes) {
    if (c.drop_after_frames &&
        c.ws.frames_sent() >= c.drop_after_frames->int_param("after_frames", 1))
      cut(c, fmt::format("dropped after {} frames", c.ws.frames_sent()));
    // A failed send is treated as the client having gone.
    if (!c.ws.send_binary(bytes)) throw ConnectionEnded{};
  }

  // Records why the connection ended, drops it, and unwinds to handle through the exception.
  [[noreturn]] void cut(Connection& c, const std::string& outcome) {
    sim_.recorder.note(c.record, "outcome", outcome);
    c.ws.drop();
    throw ConnectionEnded{};
  }

  // Error frames go through send, so an after_frames drop can cut one too.
  void refuse(Connection& c, const Refusal& refusal) {
    sim_.recorder.note(c.record, "outcome", "error frame: " + refusal.message);
    send(c, error_frame(refusal.code,
                        Json{{"status_code", refusal.code}, {"error", refusal.message}}.dump()));
  }

  // Text messages and undecodable frames get an error frame and are skipped, so only a decoded
  // binary frame or the end of the connection returns. Malformed frames are still recorded with
  // their size.
  std::optional<ClientFrame> next_frame(Connection& c) {
    while (true) {
      auto message = c.ws.receive();
      if (!message) return std::nullopt;
      if (message->text) {
        refuse(c, {45000000, "text messages are not part of the protocol"});
        continue;
      }
      try {
        ClientFrame frame = decode_client(message->data);
        sim_.recorder.add_frame(c.record, frame.to_json());
        return frame;
      } catch (const FrameError& e) {
        sim_.recorder.add_frame(c.record,
                                Json{{"malformed", e.what()}, {"size", message->data.size()}});
        refuse(c, {45000000, std::string("malformed frame: ") + e.what()});
      }
    }
  }

  // started gates StartSession, and FinishConnection clears it, so a new StartConnection is needed
  // before the next session on the same socket. Any other event, including FinishSession outside a
  // session, gets an error frame and the loop goes on.
  void serve(Connection& c) {
    while (auto frame = next_frame(c)) {
      switch (frame->event) {
      case StartConnection:
        c.started = true;
        send(c, event_frame(kFullServerResponse, ConnectionStarted, c.connect_id, "{}"));
        break;
      case StartSession:
        if (!c.started) {
          refuse(c, {45000001, "podcasttts invalid param: StartSession before StartConnection"});
          break;
        }
        run_session(c, *frame);
        break;
      case FinishConnection:
        send(c, event_frame(kFullServerResponse, ConnectionFinished, c.connect_id, "{}"));
        c.started = false;
        break;
      default:
        refuse(c, {45000001,
                   fmt::format("podcasttts invalid param: unexpected event {}", frame->event)});
      }
    }
  }

  // Decides the rounds of a new task, or finds the task a resumed session continues.
  std::pair<std::shared_ptr<Task>, std::size_t> task_for(const std::string& session_id,
                                                         const Json& request) {
    // audio_config must be present and ask for mp3. speech_rate defaults to 0 and must be an
    // integer from -50 to 100.
    const Json config = request.value("audio_config", Json::object());
    if (!config.is_object() || config.value("format", std::string()) != "mp3")
      throw Refusal{45000001, "podcasttts invalid param: audio_config.format must be mp3"};
    const Json rate = config.value("speech_rate", Json(0));
    if (!rate.is_number_integer() || rate.get<int>() < -50 || rate.get<int>() > 100)
      throw Refusal{45000001, "podcasttts invalid param: audio_config.speech_rate"};
    const Json info = request.value("speaker_info", Json::object());
    const Json speakers = info.is_object() ? info.value("speakers", Json()) : Json();
    // Exactly two speakers, both non-blank strings.
    if (!speakers.is_array() || speakers.size() != 2 || !speakers[0].is_string() ||
        !speakers[1].is_string() || text::is_blank(speakers[0].get<std::string>()) ||
        text::is_blank(speakers[1].get<std::string>()))
      throw Refusal{45000001,
                    "podcasttts invalid param: speaker_info.speakers needs two voice ids"};
    const std::vector<std::string> voices = {speakers[0].get<std::string>(),
                                             speakers[1].get<std::string>()};

    // With retry_info, the stored task is reused as it is: this request's voices and rate are
    // checked but not applied. Rounds restart at last_finished_round_id + 1, with negatives
    // clamped to 0, so 2 resumes at round 3. The task is found by the session id that created it.
    if (request.contains("retry_info")) {
      const Json retry = request["retry_info"];
      if (!retry.is_object() || !retry.contains("retry_task_id") ||
          !retry["retry_task_id"].is_string() || !retry.contains("last_finished_round_id") ||
          !retry["last_finished_round_id"].is_number_integer())
        throw Refusal{45000001, "podcasttts invalid param: retry_info"};
      std::lock_guard lock(mutex_);
      auto it = tasks_.find(retry["retry_task_id"].get<std::string>());
      if (it == tasks_.end())
        throw Refusal{45000001, "podcasttts invalid param: retry_task_id not found"};
      const long long last = retry["last_finished_round_id"].get<long long>();
      return {it->second, static_cast<std::size_t>(std::max<long long>(last + 1, 0))};
    }

    const Json action = request.value("action", Json());
    if (!action.is_number_integer()) throw Refusal{45000001, "podcasttts invalid param: action"};
    auto task = std::make_shared<Task>();
    task->speech_rate = rate.get<int>();
    // Action 0 builds rounds from input_text, 3 from nlp_texts and 4 from prompt_text; any other
    // value is refused.
    switch (action.get<int>()) {
    case 0:
      task->rounds = rounds_from_text(request.value("input_text", std::string()), voices);
      break;
    case 3:
      task->rounds = rounds_from_nlp_texts(request.value("nlp_texts", Json()), voices);
      break;
    case 4:
      if (text::is_blank(request.value("prompt_text", std::string())))
        throw Refusal{50700000, "get outline base model return empty"};
      task->rounds = rounds_from_topic(request.value("prompt_text", std::string()), voices);
      break;
    default:
      throw Refusal{45000001,
                    fmt::format("podcasttts invalid param: action {}", action.get<int>())};
    }
    // An empty result or any moderated word refuses the request before the task is stored, so
    // there is nothing to retry.
    if (task->rounds.empty()) throw Refusal{50700000, "get outline base model return empty"};
    for (const auto& round : task->rounds)
      for (auto word : kModeratedWords)
        if (round.text.find(word) != std::string::npos)
          throw Refusal{50400000, "TextRiskAuditFailed: content filter rejected the text"};
    std::lock_guard lock(mutex_);
    // A repeated session id replaces the earlier task.
    tasks_[session_id] = task;
    return {task, 0};
  }

  // The order is fixed: the StartSession payload is parsed and a task found, SessionStarted is
  // sent, and the next client frame must be FinishSession. CancelSession instead ends the session
  // without synthesis. Only then do rounds go out.
  void run_session(Connection& c, const ClientFrame& start) {
    const std::string& session_id = start.session_id;
    std::shared_ptr<Task> task;
    std::size_t first_round = 0;
    try {
      if (session_id.empty()) throw Refusal{45000001, "podcasttts invalid param: empty session id"};
      const Json request = Json::parse(start.payload, nullptr, false);
      if (!request.is_object())
        throw Refusal{45000001, "podcasttts invalid param: request is not a JSON object"};
      std::tie(task, first_round) = task_for(session_id, request);
    } catch (const Refusal& refusal) {
      refuse(c, refusal);
      return;
    }
    send(c, event_frame(kFullServerResponse, SessionStarted, session_id, "{}"));

    auto finish = next_frame(c);
    if (!finish) throw ConnectionEnded{};
    if (finish->event == CancelSession) {
      send(c, event_frame(kFullServerResponse, SessionCanceled, session_id, "{}"));
      return;
    }
    if (finish->event != FinishSession) {
      refuse(c, {45000001, fmt::format("podcasttts invalid param: expected FinishSession, got {}",
                                       finish->event)});
      return;
    }

    // An error_frame fault without a round fires here, after FinishSession and before any round;
    // one with a round waits for that round.
    if (auto fault = sim_.faults.take(kPodcastService, {"error_frame"},
                                      [](const Fault& f) { return !f.has("round"); })) {
      refuse(c, {static_cast<std::uint32_t>(fault->int_param("code", 50000000)),
                 fault->string_param("message", "internal error")});
      return;
    }

    // Per round, the fault checks run in the order error_frame, stall, mute and unknown_event.
    // drop and round_error for the round are both taken before any audio is sent.
    for (std::size_t index = first_round; index < task->rounds.size(); ++index) {
      const Round& round = task->rounds[index];
      const int round_id = static_cast<int>(index);
      // Round ids are zero-based indexes, so {"round": 0} hits the first round.
      auto in_round = [round_id](const Fault& f) { return f.int_param("round", -1) == round_id; };
      if (auto fault = sim_.faults.take(kPodcastService, {"error_frame"}, in_round)) {
        refuse(c, {static_cast<std::uint32_t>(fault->int_param("code", 50000000)),
                   fault->string_param("message", "internal error")});
        return;
      }
      // A stall holds this handler's thread for the fault's seconds (default 30) without reading
      // or writing, then cuts.
      if (auto fault = sim_.faults.take(kPodcastService, {"stall"}, [&](const Fault& f) {
            return !f.has("round") || in_round(f);
          })) {
        sim_.recorder.note(c.record, "outcome", fmt::format("stalled in round {}", round_id));
        std::this_thread::sleep_for(std::chrono::seconds(fault->int_param("seconds", 30)));
        cut(c, fmt::format("stalled in round {}", round_id));
      }
      if (auto fault = sim_.faults.take(kPodcastService, {"mute"}, [&](const Fault& f) {
            return !f.has("round") || in_round(f);
          })) {
        // The result only chooses which outcome is recorded; the connection is cut either way.
        const bool client_left =
            c.ws.listen_silently(std::chrono::seconds(fault->int_param("seconds", 30)));
        cut(c, client_left ? fmt::format("muted in round {} until the client hung up", round_id)
                           : fmt::format("muted in round {}, then hung up", round_id));
      }
      const auto drop = sim_.faults.take(kPodcastService, {"drop"}, in_round);
      const auto round_error = sim_.faults.take(kPodcastService, {"round_error"}, in_round);

      // before_round cuts after the previous round's end event and before this round's start
      // event.
      if (drop && drop->string_param("at", "") == "before_round")
        cut(c, fmt::format("dropped before round {}", round_id));
      // An event of a newer version of the service, which a client must pass over.
      if (auto fault = sim_.faults.take(kPodcastService, {"unknown_event"}, [&](const Fault& f) {
            return !f.has("round") || in_round(f);
          }))
        send(c, event_frame(kFullServerResponse, fault->int_param("event", 370), session_id,
                            Json{{"note", "an event this client does not know"}}.dump()));
      send(c, event_frame(
                  kFullServerResponse, PodcastRoundStart, session_id,
                  Json{{"round_id", round_id}, {"speaker", round.speaker}, {"text", round.text}}
                      .dump()));
      // Synthesis happens before any chunk is sent, so the whole clip exists before the first
      // frame of the round.
      const Clip clip = speak_keeping_alive(c, round, task->speech_rate);
      // after_chunks defaults to 1, and negatives count as 0, which cuts before the first chunk.
      // With a 10000-byte clip and after_chunks 2, two chunks go out and the third is cut.
      const std::size_t drop_after =
          drop ? static_cast<std::size_t>(std::max(drop->int_param("after_chunks", 1), 0)) : 0;
      std::size_t chunk = 0;
      for (std::size_t offset = 0; offset < clip.mp3.size(); offset += kChunkBytes, ++chunk) {
        if (drop && chunk == drop_after)
          cut(c, fmt::format("dropped in round {} after {} chunks", round_id, chunk));
        send(c, event_frame(kAudioOnlyServer, PodcastRoundResponse, session_id,
                            std::string_view(clip.mp3).substr(offset, kChunkBytes), 0));
      }
      // A drop whose chunk count was never reached cuts here, before the end event, so the round
      // is never delivered.
      if (drop) cut(c, fmt::format("dropped at the end of round {}", round_id));
      // round_error sends a failed round end and a failed SessionFinished. The round is not
      // delivered, and the session ends without PodcastEnd.
      if (round_error) {
        sim_.recorder.note(c.record, "outcome", fmt::format("round {} failed", round_id));
        send(c,
             event_frame(kFullServerResponse, PodcastRoundEnd, session_id,
                         Json{{"is_error", true}, {"error_msg", "round synthesis failed"}}.dump()));
        send(c, event_frame(kFullServerResponse, SessionFinished, session_id,
                            Json{{"status_code", 55000000}, {"message", "round failed"}}.dump()));
        return;
      }
      // As documented, the round's id comes with its start; its end need not repeat it.
      send(c, event_frame(kFullServerResponse, PodcastRoundEnd, session_id,
                          Json{{"audio_duration", clip.duration_ms / 1000.0}}.dump()));
      // Delivered only after its end event has been sent.
      deliver(*task, index, round, clip);
    }

    // A resumed session completes the task only if earlier sessions delivered every round before
    // its starting point; otherwise no hash is noted.
    const std::string hash = remember_if_complete(*task);
    if (!hash.empty()) sim_.recorder.note(c.record, "podcast_sha256", hash);
    sim_.recorder.note(c.record, "finished_at", now_seconds());
    // Closing order: PodcastEnd, UsageResponse, then SessionFinished with the success status.
    send(c, event_frame(kFullServerResponse, PodcastEnd, session_id,
                        Json{{"meta_info", Json{{"audio_url", ""}}}}.dump()));
    send(c,
         event_frame(
             kFullServerResponse, UsageResponse, session_id,
             Json{{"usage", Json{{"input_text_tokens", 0}, {"output_audio_tokens", 0}}}}.dump()));
    send(c, event_frame(kFullServerResponse, SessionFinished, session_id,
                        Json{{"status_code", 20000000}, {"message", "OK"}}.dump()));
  }

  // Speech takes a moment to make; pings meanwhile keep a client's keep-alive satisfied, as a
  // real service's network side would while its models work.
  Clip speak_keeping_alive(Connection& c, const Round& round, int speech_rate) {
    // The latency pause and the synthesis run on another thread while this one pings every 200 ms.
    // get waits for the result before returning, so the captured round stays alive for the lambda.
    auto pending = std::async(std::launch::async, [&] {
      sim_.latency.pause(kPodcastService);
      return sim_.audio.speak(round.text, round.slot, speech_rate);
    });
    while (pending.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready)
      c.ws.ping();
    return pending.get();
  }

  void deliver(Task& task, std::size_t index, const Round& round, const Clip& clip) {
    // Each round is also remembered as its own one-segment audio.
    sim_.audio.remember(
        {Segment{round.text, round.speaker, static_cast<long long>(index), clip.mp3}});
    std::lock_guard lock(mutex_);
    // Tasks are shared across connections, so delivered is only written under the mutex.
    task.delivered[index] = clip.mp3;
  }

  // Once every round has gone out (over one session or several), the whole podcast as the
  // client assembles it is remembered under its own hash.
  std::string remember_if_complete(Task& task) {
    // Segments are copied under the lock, and the audio store is called after it is released.
    std::vector<Segment> segments;
    {
      std::lock_guard lock(mutex_);
      if (task.delivered.size() != task.rounds.size()) return {};
      for (std::size_t i = 0; i < task.rounds.size(); ++i)
        segments.push_back(Segment{task.rounds[i].text, task.rounds[i].speaker,
                                   static_cast<long long>(i), task.delivered[i]});
    }
    return sim_.audio.remember(segments);
  }

  SimContext& sim_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Task>> tasks_;
};

} // namespace

void register_podcast_service(Router& router, SimContext& sim) {
  // One PodcastSim is shared by every copy of the callback, so all connections see the same tasks
  // map.
  auto service = std::make_shared<PodcastSim>(sim);
  router.websocket(kPodcastPath, kPodcastService,
                   [service](WsUpgrade& upgrade, int record) { service->handle(upgrade, record); });
}

// Printed by main as the podcast endpoint variable.
std::vector<std::pair<std::string, std::string>> podcast_endpoint_lines(const SimContext& sim) {
  return {{"VOLC_TTS_WS_URL", sim.ws_base() + kPodcastPath}};
}

} // namespace cloudsim
