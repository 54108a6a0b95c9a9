/*
 * Simulates the speech-recognition service in one AsrSim object shared by three routes. Submit
 * checks headers and faults, recognises the audio at once, and stores the result as a task keyed
 * by X-Api-Request-Id. Query later finds that task and returns it, possibly after a number of
 * "processing" answers. Flash recognises and answers in one call, for the turbo resource only.
 * Recognition reads Base64 data or fetches a URL, hashes the bytes, and then either replays
 * remembered segments or splits the measured duration evenly. Every reply is HTTP 200, and the
 * real outcome travels in headers.
 */
#include "cloudsim/asr_service.h"

#include "cloudsim/hashing.h"
#include "cloudsim/server.h"
#include "cloudsim/sim_context.h"
#include "support/codec.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/text.h"

#include <atomic>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <unistd.h>

namespace cloudsim {

namespace fs = std::filesystem;

namespace {

// Any other X-Api-Resource-Id is refused with 45000030 by check_headers, on every stage.
const std::set<std::string> kResources = {"volc.seedasr.auc", "volc.bigasr.auc",
                                          "volc.bigasr.auc_turbo"};
// The flash endpoint is open to the turbo resource only, as on the real service.
constexpr const char* kFlashResource = "volc.bigasr.auc_turbo";

// A default Outcome is success with an empty object body. Failures override code and message.
struct Outcome {
  std::string code = "20000000";
  std::string message = "OK";
  Json body = Json::object();
};

// The HTTP status is always 200, so clients must read X-Api-Status-Code to tell success from
// failure.
HttpReply reply_of(const Outcome& outcome, const std::string& logid) {
  HttpReply reply = HttpReply::json(200, outcome.body);
  reply.headers = {{"X-Api-Status-Code", outcome.code},
                   {"X-Api-Message", outcome.message},
                   {"X-Tt-Logid", logid}};
  return reply;
}

class AsrSim {
public:
  explicit AsrSim(SimContext& sim) : sim_(sim) {}

  HttpReply submit(const HttpRequest& request, int record) {
    const std::string logid = new_logid();
    // Passing true makes submit demand X-Api-Sequence "-1".
    if (auto refused = check_headers(request, "submit", true)) return reply_of(*refused, logid);
    // The url-only fault is consulted only when the body carries audio.data, so a URL submission
    // leaves it in place.
    if (carries_data(request) && sim_.faults.take(kAsrService, {"asr_url_only"}))
      return reply_of(Outcome{"45000001", "invalid param: audio.url is required", Json::object()},
                      logid);
    // Recognition happens during submit. A bad body or undecodable audio therefore fails the
    // submit itself, and no task is stored.
    Outcome recognised = recognise(request, record);
    if (recognised.code != "20000000") return reply_of(recognised, logid);
    Task task;
    task.logid = logid;
    task.result = recognised.body;
    // Without a "queries" parameter, the pending fault holds the task for one query.
    if (auto pending = sim_.faults.take(kAsrService, {"asr_pending"}))
      task.pending_queries = pending->int_param("queries", 1);
    {
      std::lock_guard lock(mutex_);
      // A second submit with the same request id replaces the earlier task.
      tasks_[request.header("X-Api-Request-Id")] = task;
    }
    return reply_of(Outcome{"20000000", "OK", Json::object()}, logid);
  }

  HttpReply query(const HttpRequest& request, int record) {
    // A refused query echoes the caller's own X-Tt-Logid instead of minting a new one.
    if (auto refused = check_headers(request, "query", false))
      return reply_of(*refused, request.header("X-Tt-Logid"));
    std::lock_guard lock(mutex_);
    auto it = tasks_.find(request.header("X-Api-Request-Id"));
    if (it == tasks_.end())
      return reply_of(Outcome{"45000001", "task not found", Json::object()}, new_logid());
    Task& task = it->second;
    // A wrong logid is only recorded; the query still answers normally.
    if (request.header("X-Tt-Logid") != task.logid)
      sim_.recorder.note(record, "logid_mismatch", true);
    // With queries 2, the first two queries get 20000001 and the third gets the result. The task
    // stays in the map, so later queries repeat the same result.
    if (task.pending_queries > 0) {
      --task.pending_queries;
      return reply_of(Outcome{"20000001", "task is processing", Json::object()}, task.logid);
    }
    return reply_of(Outcome{"20000000", "OK", task.result}, task.logid);
  }

  HttpReply flash(const HttpRequest& request, int record) {
    const std::string logid = new_logid();
    if (auto refused = check_headers(request, "flash", true)) return reply_of(*refused, logid);
    // The general header check already allowed all three resources; this narrows flash to the
    // turbo one.
    if (request.header("X-Api-Resource-Id") != kFlashResource)
      return reply_of(Outcome{"45000030", "requested resource not granted", Json::object()}, logid);
    return reply_of(recognise(request, record), logid);
  }

private:
  struct Task {
    std::string logid;
    Json result;
    int pending_queries = 0;
  };

  std::string new_logid() {
    // The same counter also names ffprobe probe files, so a number is never reused across the two.
    return "sim" + std::to_string(::getpid()) + "-" + std::to_string(++counter_);
  }

  std::optional<Outcome> check_headers(const HttpRequest& request, const std::string& stage,
                                       bool needs_sequence) {
    // Injected status faults are checked before the headers, so they win even over a missing
    // header. A fault with no stage matches every stage. A numeric code such as 45000030 becomes
    // the string "45000030"; without a code, 55000000 is used.
    if (auto fault = sim_.faults.take(kAsrService, {"asr_status"}, [&](const Fault& f) {
          return !f.has("stage") || f.string_param("stage", "") == stage;
        }))
      return Outcome{fault->params.contains("code") && fault->params["code"].is_number()
                         ? std::to_string(fault->params["code"].get<long long>())
                         : fault->string_param("code", "55000000"),
                     fault->string_param("message", "injected failure"), Json::object()};
    // Headers are checked in this order, and the first missing one names the error.
    for (const char* name : {"X-Api-App-Key", "X-Api-Access-Key", "X-Api-Request-Id"})
      if (request.header(name).empty())
        return Outcome{"45000001", std::string("missing header ") + name, Json::object()};
    if (!kResources.count(request.header("X-Api-Resource-Id")))
      return Outcome{"45000030", "requested resource not granted", Json::object()};
    if (needs_sequence && request.header("X-Api-Sequence") != "-1")
      return Outcome{"45000001", "X-Api-Sequence must be -1", Json::object()};
    return std::nullopt;
  }

  static bool carries_data(const HttpRequest& request) {
    const Json body = Json::parse(request.body, nullptr, false);
    return body.is_object() && body.contains("audio") && body["audio"].is_object() &&
           body["audio"].contains("data");
  }

  // Inline data takes precedence over a URL. A fetch that throws, returns non-200, or passes the
  // 30-second timeout yields nullopt, which recognise reports as 45000151.
  std::optional<std::string> audio_bytes(const Json& audio) {
    if (audio.contains("data") && audio["data"].is_string())
      return tellvane::codec::base64_decode(audio["data"].get<std::string>());
    if (audio.contains("url") && audio["url"].is_string()) {
      tellvane::http::Request get;
      get.url = audio["url"].get<std::string>();
      get.timeout_seconds = 30;
      try {
        auto response = tellvane::http::perform(get);
        if (response.status == 200) return response.body;
      } catch (const std::exception&) {
      }
    }
    return std::nullopt;
  }

  // What a recogniser gets wrong: the fault's "swap" pairs (what was said → what is written)
  // and, with "numbers", every number in digits written out in Chinese digit by digit.
  static std::string misheard(std::string text, const Fault& fault) {
    // Swaps are applied one after another over the whole text, and any non-string replacement is
    // skipped.
    if (fault.params.contains("swap") && fault.params["swap"].is_object())
      for (const auto& [said, written] : fault.params["swap"].items())
        if (written.is_string())
          text = tellvane::text::replace_all(text, said, written.get<std::string>());
    if (fault.params.value("numbers", false)) {
      static const char* const kDigits[] = {"零", "一", "二", "三", "四",
                                            "五", "六", "七", "八", "九"};
      std::string out;
      // The text is walked byte by byte, and only ASCII '0' to '9' are replaced. Bytes of
      // multibyte UTF-8 characters never fall in that range, so they pass through unchanged.
      for (char c : text)
        if (c >= '0' && c <= '9')
          out += kDigits[c - '0'];
        else
          out += c;
      text = out;
    }
    return text;
  }

  Outcome recognise(const HttpRequest& request, int record) {
    const Json body = Json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("audio") ||
        !body["audio"].is_object())
      return Outcome{"45000001", "invalid request body", Json::object()};
    const auto bytes = audio_bytes(body["audio"]);
    if (!bytes || bytes->empty())
      return Outcome{"45000151", "audio data or url unusable", Json::object()};
    // The hash is taken over the decoded bytes, so the same audio gets the same hash whether it
    // arrives as data or by URL.
    const std::string hash = sha256_hex(*bytes);
    sim_.recorder.note(record, "audio_sha256", hash);

    Json utterances = Json::array();
    long long duration_ms = 0;
    // The empty fault still answers success, with no utterances, duration 0 and empty text.
    if (sim_.faults.take(kAsrService, {"asr_empty"})) {
      // nothing heard
    } else if (auto known = sim_.audio.lookup(hash)) {
      duration_ms = known->value("duration_ms", 0LL);
      // Remembered segments rename start_ms and end_ms to the service's start_time and end_time.
      for (const auto& segment : (*known)["segments"])
        utterances.push_back(Json{{"text", segment["text"]},
                                  {"start_time", segment["start_ms"]},
                                  {"end_time", segment["end_ms"]},
                                  {"definite", true}});
      sim_.recorder.note(record, "recognised_from", "remembered audio");
    } else {
      duration_ms = measured_duration_ms(*bytes);
      // Zero comes back from measured_duration_ms when ffprobe fails or its output cannot be
      // parsed.
      if (duration_ms <= 0) return Outcome{"45000151", "audio cannot be decoded", Json::object()};
      // A 10000 ms clip gives round(3.33) = 3 pieces, spanning 0–3333, 3333–6666 and 6666–10000
      // under integer division. Anything shorter than 1500 ms still yields one piece, and the last
      // end always equals the duration.
      const long long pieces = std::max(1LL, std::llround(duration_ms / 3000.0));
      for (long long i = 0; i < pieces; ++i)
        utterances.push_back(Json{{"text", "模拟识别第" + std::to_string(i + 1) + "句。"},
                                  {"start_time", duration_ms * i / pieces},
                                  {"end_time", duration_ms * (i + 1) / pieces},
                                  {"definite", true}});
      sim_.recorder.note(record, "recognised_from", "even split");
    }
    // The mishear fault is applied after either path, so remembered audio can be misheard too.
    if (const auto mishear = sim_.faults.take(kAsrService, {"mishear"})) {
      for (auto& u : utterances)
        u["text"] = misheard(u["text"].get<std::string>(), *mishear);
      sim_.recorder.note(record, "misheard", true);
    }
    // The whole text joins the utterance texts with no separator.
    std::string whole;
    for (const auto& u : utterances)
      whole += u["text"].get<std::string>();
    return Outcome{"20000000", "OK",
                   Json{{"audio_info", Json{{"duration", duration_ms}}},
                        {"result", Json{{"text", whole}, {"utterances", utterances}}}}};
  }

  long long measured_duration_ms(const std::string& bytes) {
    // The probe file lives under state_dir, and its name combines the counter and the process id.
    // It is removed afterwards whatever happens, with removal errors ignored.
    const fs::path file = sim_.state_dir / ("asr-probe-" + std::to_string(++counter_) + "-" +
                                            std::to_string(::getpid()));
    tellvane::files::write_atomic(file, bytes);
    long long ms = 0;
    try {
      const auto result =
          tellvane::run_capture({"ffprobe", "-v", "error", "-show_entries", "format=duration",
                                 "-of", "default=noprint_wrappers=1:nokey=1", file.string()},
                                std::chrono::seconds(30));
      if (result.exit_code == 0 && !result.timed_out)
        ms = std::llround(std::stod(result.out) * 1000.0);
    } catch (const std::exception&) {
    }
    std::error_code ec;
    fs::remove(file, ec);
    return ms;
  }

  SimContext& sim_;
  // mutex_ guards only tasks_. counter_ is atomic because logids and probe names are drawn from it
  // without the lock.
  std::mutex mutex_;
  std::atomic<long long> counter_{0};
  std::map<std::string, Task> tasks_;
};

} // namespace

void register_asr_service(Router& router, SimContext& sim) {
  // One shared AsrSim holds the task map, so a task stored through the submit route is visible to
  // the query route.
  auto asr = std::make_shared<AsrSim>(sim);
  router.http("POST", kAsrSubmitPath, kAsrService, [asr](const HttpRequest& request, int record) {
    return asr->submit(request, record);
  });
  router.http("POST", kAsrQueryPath, kAsrService, [asr](const HttpRequest& request, int record) {
    return asr->query(request, record);
  });
  router.http("POST", kAsrFlashPath, kAsrService, [asr](const HttpRequest& request, int record) {
    return asr->flash(request, record);
  });
}

std::vector<std::pair<std::string, std::string>> asr_endpoint_lines(const SimContext& sim) {
  return {{"VOLC_ASR_SUBMIT_URL", sim.http_base() + kAsrSubmitPath},
          {"VOLC_ASR_QUERY_URL", sim.http_base() + kAsrQueryPath},
          {"VOLC_ASR_FLASH_URL", sim.http_base() + kAsrFlashPath}};
}

} // namespace cloudsim
