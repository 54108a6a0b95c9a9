// Podcast synthesis against the cloud simulator: a real WebSocket peer on loopback that speaks
// the binary frames, makes real Mandarin speech, and injects the faults a test asks for.

#include "common/capture.h"
#include "production/retry_budget.h"
#include "speech/speech_harness.h"
#include "speech/tts_doubao.h"
#include "support/codec.h"
#include "support/files.h"
#include "support/json_file.h"
#include "support/process.h"
#include "support/regex.h"
#include "support/websocket.h"

#include <array>
#include <exception>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tellvane::speech {
namespace {

namespace fs = std::filesystem;
using testing::capture_output;
using testing::Captured;
using testing::CloudSim;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing::ScopedEnv;
using ::testing::StartsWith;

// Five lines alternating between two speakers; the simulator's record of a finished file must list
// their texts in this order.
const std::vector<authoring::DialogueLine> kDialogue = {
    {"主持人甲", "大家好，今天聊聊茶叶。", ""}, {"主持人乙", "茶叶的历史很长。", ""},
    {"主持人甲", "最早的记载在唐朝。", ""},     {"主持人乙", "后来传到了世界各地。", ""},
    {"主持人甲", "感谢收听，下期再见。", ""},
};

// Formats the script as one 【speaker】text line per dialogue line, the shape that the normal
// session's input_text is searched for.
std::string dialogue_text(const std::vector<authoring::DialogueLine>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines)
    out.push_back("【" + line.speaker + "】" + line.text);
  return text::join(out, "\n");
}

std::vector<std::string> texts_of(const std::vector<authoring::DialogueLine>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines)
    out.push_back(line.text);
  return out;
}

using codec::sha256_hex;

// The StartSession requests of every connection, in order (null for a connection that never
// got that far).
std::vector<Json> session_requests(const std::vector<Json>& connections) {
  std::vector<Json> out;
  for (const auto& connection : connections) {
    // When several frames carry event 100, the last one wins. Its session id is copied under
    // __session_id so a retry's retry_task_id can be compared with it.
    Json request;
    for (const auto& frame : connection["frames"])
      if (frame["event"] == 100) {
        request = frame["payload"];
        request["__session_id"] = frame["session_id"];
      }
    out.push_back(request);
  }
  return out;
}

// If ffmpeg prints no time or mean_volume line, seconds stays 0 and the volume stays -100 dB,
// which fail the duration and loudness checks.
struct Decoded {
  std::string codec;
  std::string sample_rate;
  double seconds = 0;
  double mean_volume_db = -100;
};

// What a player would make of the file: ffprobe's stream description, and a full decode by
// ffmpeg for the playing time and the loudness.
Decoded decode(const fs::path& file) {
  Decoded out;
  const auto probe = run_capture({"ffprobe", "-v", "error", "-show_entries",
                                  "stream=codec_name,sample_rate", "-of", "json", file.string()},
                                 std::chrono::seconds(60));
  EXPECT_EQ(probe.exit_code, 0) << probe.err;
  // A failed parse or an empty streams array leaves codec and sample rate empty, which the
  // equality checks then report.
  if (auto json = json_file::parse(probe.out); json && !(*json)["streams"].empty()) {
    out.codec = (*json)["streams"][0].value("codec_name", "");
    out.sample_rate = (*json)["streams"][0].value("sample_rate", "");
  }
  const auto full = run_capture({"ffmpeg", "-nostdin", "-hide_banner", "-i", file.string(), "-af",
                                 "volumedetect", "-f", "null", "-"},
                                std::chrono::seconds(120));
  EXPECT_EQ(full.exit_code, 0) << full.err;
  // ffmpeg prints a time= progress mark repeatedly and the loop keeps the last one. For example,
  // time=00:01:02.50 gives 0 × 3600 + 1 × 60 + 2.5 = 62.5 seconds.
  for (const auto& m : Regex(R"(time=(\d+):(\d+):(\d+(?:\.\d+)?))").find_all(full.err))
    out.seconds =
        std::stoi(m.group(1)) * 3600.0 + std::stoi(m.group(2)) * 60.0 + std::stod(m.group(3));
  if (auto m = Regex(R"(mean_volume:\s*(-?\d+(?:\.\d+)?) dB)").search(full.err))
    out.mean_volume_db = std::stod(m->group(1));
  return out;
}

class PodcastAgainstCloudSim : public testing::SimulatedSpeech {
protected:
  void SetUp() override {
    SimulatedSpeech::SetUp();
    output_ = home_.path() / "audio" / "podcast.mp3";
  }

  // A 20 ms pause between attempts keeps the retry cases fast; the other timings keep their
  // defaults.
  static PodcastTiming quick_retries() {
    PodcastTiming timing;
    timing.retry_pause = std::chrono::milliseconds(20);
    return timing;
  }

  static PodcastOverrides scripted() {
    PodcastOverrides overrides;
    // With action 3 the run prints action=3, unlike the action=0 printed for an empty override
    // set.
    overrides.action = 3;
    return overrides;
  }

  // Runs one synthesis, keeping what it printed and how it ended.
  Captured synthesise(const std::vector<authoring::DialogueLine>& lines,
                      const PodcastOverrides& overrides,
                      const PodcastTiming& timing = quick_retries()) {
    // Clearing failure_ first keeps an exception from an earlier call in the same test from being
    // reported again.
    failure_ = nullptr;
    fs::path returned;
    Captured out = capture_output([&] {
      // The exception is caught inside the captured block, so the printed lines are kept even when
      // synthesis fails; it is rethrown only when a test asks.
      try {
        returned =
            generate_podcast_with_timing(dialogue_text(lines), output_, lines, overrides, timing);
      } catch (...) {
        failure_ = std::current_exception();
      }
    });
    if (!failure_) {
      EXPECT_EQ(returned, output_);
    }
    return out;
  }

  void rethrow_failure() {
    if (failure_) std::rethrow_exception(failure_);
  }
  std::string failure_message() {
    try {
      rethrow_failure();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  // The simulator's account of the written file: which rounds it holds, in which order.
  Json record_of_output() {
    // The file's SHA-256 is looked up in the simulator, so only bytes equal to audio it produced
    // give a record. A missing or unknown file gives null Json, which tests reject through
    // is_object().
    const auto bytes = files::read_text(output_);
    if (!bytes) return nullptr;
    return sim_->audio_record(sha256_hex(*bytes)).value_or(Json());
  }
  static std::vector<std::string> segment_texts(const Json& record) {
    std::vector<std::string> out;
    for (const auto& segment : record["segments"])
      out.push_back(segment["text"]);
    return out;
  }

  testing::TempDir home_;
  fs::path output_;
  std::exception_ptr failure_;
};

TEST_F(PodcastAgainstCloudSim, ANormalSessionWritesEveryRoundAsPlayableSpeech) {
  auto lines = kDialogue;
  // The inserted third line carries a listed term. The client prints two replacement notices, and
  // the request carries the replacement wording instead.
  lines.insert(lines.begin() + 2, {"主持人乙", "这和天安门事件无关。", ""});
  const Captured out = synthesise(lines, {});
  ASSERT_NO_THROW(rethrow_failure()) << out.out;

  const auto printed = out.out_lines();
  // Seven fixed lines come first, then the saved-file line, whose size varies and is matched by
  // pattern below.
  ASSERT_EQ(printed.size(), 8u) << out.out;
  EXPECT_THAT(
      std::vector<std::string>(printed.begin(), printed.end() - 1),
      ElementsAre(
          "  [tts_doubao] 已自动替换 P0 敏感词（避免豆包播客 content filter）：天安门事件",
          "  [tts_doubao] input_text 已自动替换 P0 敏感词：天安门事件",
          "  生成模式 action=0 · 双人语音 · speakers=['zh_male_dayixiansheng_v2_saturn_bigtts', "
          "'zh_female_mizaitongxue_v2_saturn_bigtts']",
          "  正在连接豆包语音播客服务...", "  资源ID: volc.service_type.10050",
          "  请求已发送，等待音频生成...", "  音频生成完成。"));
  EXPECT_TRUE(Regex(R"(  音频已保存: .*podcast\.mp3 \(\d+\.\d MB\))").full_match(printed.back()))
      << printed.back();

  // What went over the wire: the handshake headers and the conversation's client frames.
  const auto connections = sim_->requests_of("podcast");
  ASSERT_EQ(connections.size(), 1u);
  const Json& headers = connections[0]["headers"];
  EXPECT_EQ(headers["x-api-app-id"], testing::kTestAppId);
  EXPECT_EQ(headers["x-api-app-key"], "aGjiRDfUWi");
  EXPECT_EQ(headers["x-api-resource-id"], "volc.service_type.10050");
  // The access key is compared in its recorded form: "sha256:" followed by the first 16 hex digits
  // of the key's hash.
  EXPECT_EQ(headers["x-api-access-key"],
            "sha256:" + sha256_hex(testing::kTestAccessKey).substr(0, 16));
  // The connect id must be a version-4 UUID: the 4 fixes the version and [89ab] the variant.
  EXPECT_TRUE(Regex("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
                  .full_match(headers["x-api-connect-id"].get<std::string>()));
  std::vector<int> events;
  for (const auto& frame : connections[0]["frames"])
    events.push_back(frame["event"]);
  // These are the client's frames on the one connection, in order; any other order or an extra
  // frame fails.
  EXPECT_THAT(events, ElementsAre(1, 100, 102, 2));
  const Json request = session_requests(connections)[0];
  EXPECT_EQ(request["action"], 0);
  EXPECT_THAT(request["input_text"].get<std::string>(),
              HasSubstr("【主持人乙】这和那段特殊时期无关。"));
  EXPECT_FALSE(request.contains("retry_info"));
  // The third frame, event 102, must carry the same session id as the StartSession frame.
  EXPECT_EQ(connections[0]["frames"][2]["session_id"], request["__session_id"]);

  // The file is the rounds, once each, in order; it decodes, lasts as long as they do together
  // and is speech, not silence.
  const Json record = record_of_output();
  ASSERT_TRUE(record.is_object()) << "the written bytes are not the podcast the service produced";
  auto expected = texts_of(lines);
  // The record lists the replacement wording, not the text of the script.
  expected[2] = "这和那段特殊时期无关。";
  EXPECT_EQ(segment_texts(record), expected);
  // The first two rounds show the two default speakers alternating.
  EXPECT_EQ(record["segments"][0]["speaker"], "zh_male_dayixiansheng_v2_saturn_bigtts");
  EXPECT_EQ(record["segments"][1]["speaker"], "zh_female_mizaitongxue_v2_saturn_bigtts");

  const Decoded decoded = decode(output_);
  EXPECT_EQ(decoded.codec, "mp3");
  EXPECT_EQ(decoded.sample_rate, "24000");
  const double expected_seconds = record["duration_ms"].get<double>() / 1000.0;
  EXPECT_GT(expected_seconds, 3.0);
  // The tolerance is the larger of 0.3 s and 5 %: 0.5 s for 10 s of audio, 0.3 s for 4 s.
  EXPECT_NEAR(decoded.seconds, expected_seconds, std::max(0.3, expected_seconds * 0.05));
  // A mean volume above -45 dB separates speech from near silence.
  EXPECT_GT(decoded.mean_volume_db, -45.0);
}

// Each interruption costs one paid retry; the next attempt continues the same task after the
// last round that ended cleanly, and the file still holds every round exactly once.
TEST_F(PodcastAgainstCloudSim, InterruptedSessionsResumeAfterTheLastFinishedRound) {
  // resumed_after is the last round the first attempt finished: a fault in round 3 gives 2, and
  // one between rounds 1 and 2 gives 1. A drop in round 0 gives -1, which is still sent as
  // retry_info although the printed retry line then names no round.
  struct Case {
    const char* name;
    Json fault;
    std::optional<int> resumed_after; // nothing: the second attempt starts the task afresh
    const char* retry_line;
    // The stall and timeout cases shorten keep-alive to 2000 ms and the open timeout to 1500 ms,
    // so their 8 s and 6 s faults outlast them.
    PodcastTiming timing = quick_retries();
  };
  PodcastTiming short_keep_alive = quick_retries();
  short_keep_alive.keep_alive = std::chrono::milliseconds(2000);
  PodcastTiming short_open = quick_retries();
  short_open.open_timeout = std::chrono::milliseconds(1500);
  // Handshake failures, a drop after only two frames, and an error frame with no business code all
  // start the task afresh, without retry_info.
  const std::vector<Case> cases = {
      {"connection lost in the middle of round 3",
       Json{{"service", "podcast"}, {"kind", "drop"}, {"round", 3}, {"after_chunks", 1}}, 2,
       "  配音中断，正在重试 (1/3)，从 round 2 断点续传..."},
      {"round 1 ends with is_error",
       Json{{"service", "podcast"}, {"kind", "round_error"}, {"round", 1}}, 0,
       "  配音中断，正在重试 (1/3)，从 round 0 断点续传..."},
      {"connection lost between round 1 and round 2",
       Json{{"service", "podcast"}, {"kind", "drop"}, {"round", 2}, {"at", "before_round"}}, 1,
       "  配音中断，正在重试 (1/3)，从 round 1 断点续传..."},
      {"connection lost in the first round",
       Json{{"service", "podcast"}, {"kind", "drop"}, {"round", 0}}, -1,
       "  配音中断，正在重试 (1/3)..."},
      {"a silent service is given up after the keep-alive",
       Json{{"service", "podcast"}, {"kind", "stall"}, {"round", 1}, {"seconds", 8}}, 0,
       "  配音中断，正在重试 (1/3)，从 round 0 断点续传...", short_keep_alive},
      {"handshake refused with 503",
       Json{{"service", "podcast"}, {"kind", "http_status"}, {"status", 503}}, std::nullopt,
       "  配音中断，正在重试 (1/3)..."},
      {"handshake never answered",
       Json{{"service", "podcast"}, {"kind", "timeout"}, {"seconds", 6}}, std::nullopt,
       "  配音中断，正在重试 (1/3)...", short_open},
      {"connection lost right after the session started",
       Json{{"service", "podcast"}, {"kind", "drop"}, {"after_frames", 2}}, std::nullopt,
       "  配音中断，正在重试 (1/3)..."},
      {"an error frame that is not a business error",
       Json{{"service", "podcast"}, {"kind", "error_frame"}, {"message", "internal server error"}},
       std::nullopt, "  配音中断，正在重试 (1/3)..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_->reset();
    std::error_code ec;
    // The previous case's file is removed because an existing file makes synthesis skip the
    // service altogether.
    fs::remove(output_, ec);
    sim_->add_fault(c.fault);

    // Each case makes its own ProductionRun and checks that exactly one paid retry was drawn from
    // it.
    production::ProductionRun run;
    const Captured out = synthesise(kDialogue, scripted(), c.timing);
    ASSERT_NO_THROW(rethrow_failure()) << out.out;
    EXPECT_EQ(run.used(), 1);
    // The 1/4 shows the run's budget of four paid retries; the 1/3 line is the synthesis's own
    // attempt count.
    EXPECT_THAT(out.out_lines(), ::testing::Contains("  [retry] 全局付费重试 1/4 · 豆包配音"));
    EXPECT_THAT(out.out_lines(), ::testing::Contains(c.retry_line)) << out.out;

    const auto connections = sim_->requests_of("podcast");
    ASSERT_EQ(connections.size(), 2u);
    const auto requests = session_requests(connections);
    if (c.resumed_after) {
      ASSERT_TRUE(requests[1].contains("retry_info")) << requests[1].dump();
      // The resumed request names the first attempt's session id as retry_task_id while opening a
      // session of its own.
      EXPECT_EQ(requests[1]["retry_info"], (Json{{"retry_task_id", requests[0]["__session_id"]},
                                                 {"last_finished_round_id", *c.resumed_after}}));
      EXPECT_NE(requests[1]["__session_id"], requests[0]["__session_id"]);
    } else {
      EXPECT_FALSE(requests[1].contains("retry_info")) << requests[1].dump();
    }
    // Both attempts announce themselves with the same connect id.
    EXPECT_EQ(connections[0]["headers"]["x-api-connect-id"],
              connections[1]["headers"]["x-api-connect-id"]);

    const Json record = record_of_output();
    ASSERT_TRUE(record.is_object()) << "the file is not the podcast's rounds joined once each";
    // However the first attempt ended, the joined file holds each dialogue line once, in order.
    EXPECT_EQ(segment_texts(record), texts_of(kDialogue));
  }
}

// A newer service may send events this client does not know: they are passed over, and the
// session goes on as if they had not come.
TEST_F(PodcastAgainstCloudSim, AnEventOfANewerServiceIsPassedOver) {
  // Event 370 is injected into round 1; the session must need no retry and only one connection.
  sim_->add_fault(
      {{"service", "podcast"}, {"kind", "unknown_event"}, {"round", 1}, {"event", 370}});
  production::ProductionRun run;
  const Captured out = synthesise(kDialogue, scripted());
  ASSERT_NO_THROW(rethrow_failure()) << out.out;
  EXPECT_EQ(run.used(), 0);
  EXPECT_EQ(sim_->requests_of("podcast").size(), 1u);
  const Json record = record_of_output();
  ASSERT_TRUE(record.is_object());
  EXPECT_EQ(segment_texts(record), texts_of(kDialogue));
}

TEST_F(PodcastAgainstCloudSim, ABusinessErrorEndsAtOnceWithItsMessageAndCostsNoRetry) {
  // This error frame carries a business code and a moderation message, unlike the codeless error
  // frame that is retried in the interruption cases.
  sim_->add_fault(Json{{"service", "podcast"},
                       {"kind", "error_frame"},
                       {"round", 1},
                       {"code", 50400000},
                       {"message", "TextRiskAuditFailed: content filter rejected the text"}});
  production::ProductionRun run;
  const Captured out = synthesise(kDialogue, scripted());

  try {
    rethrow_failure();
    ADD_FAILURE() << "the synthesis went on after a moderation error";
  } catch (const PodcastBusinessError& e) {
    // The code is mapped to content_filter, and raw() keeps the service's own message.
    EXPECT_EQ(e.code(), "content_filter");
    EXPECT_STREQ(e.what(),
                 "播客文案触发了豆包内容安全审核（content filter）。\n"
                 "  建议：检查脚本是否包含敏感词、政治/暴力/低俗等违规内容，调整文案后再生成；"
                 "该错误重试无效，已直接终止。");
    EXPECT_THAT(e.raw(), HasSubstr("TextRiskAuditFailed"));
  }
  EXPECT_EQ(run.used(), 0);
  EXPECT_THAT(
      out.out,
      HasSubstr(
          "  豆包播客业务错误（不重试）：播客文案触发了豆包内容安全审核（content filter）。\n"));
  // No retry progress line is printed, and no output file is left behind.
  EXPECT_THAT(out.out, ::testing::Not(HasSubstr("重试 (")));
  EXPECT_EQ(sim_->requests_of("podcast").size(), 1u);
  EXPECT_FALSE(fs::exists(output_));
}

TEST_F(PodcastAgainstCloudSim, TransientFailuresDrawOnTheRunBudgetUntilItIsSpent) {
  // The first round drops three times, more often than the remaining budget allows.
  sim_->add_fault(Json{{"service", "podcast"}, {"kind", "drop"}, {"round", 0}, {"times", 3}});
  production::ProductionRun run;
  // Earlier steps of the same run already used three of the four retries.
  capture_output([] {
    for (int i = 0; i < 3; ++i)
      production::try_consume_retry("API易生图");
  });
  const Captured out = synthesise(kDialogue, scripted());

  try {
    rethrow_failure();
    ADD_FAILURE() << "retried past the run's budget";
  } catch (const production::ProductionRetryBudgetExhausted& e) {
    // The first retry takes the last unit (4/4). The second failure then finds the budget spent
    // and throws, so two connections were made and used() reads 4.
    EXPECT_THAT(e.what(), HasSubstr("（4/4）"));
  }
  EXPECT_THAT(out.out_lines(), ::testing::Contains("  [retry] 全局付费重试 4/4 · 豆包配音"));
  EXPECT_EQ(run.used(), 4);
  EXPECT_EQ(sim_->requests_of("podcast").size(), 2u);
  EXPECT_FALSE(fs::exists(output_));
}

TEST_F(PodcastAgainstCloudSim, ThreeFailedAttemptsEndTheSynthesisAfterTwoRetries) {
  struct Case {
    const char* name;
    Json fault; // for all three attempts
    PodcastTiming timing;
    const char* message_start;
    std::vector<std::string> retry_lines;
    const char* outcome; // of every attempt's connection
  };
  // The client pings every quarter of a second and the muted service answers each ping.
  PodcastTiming short_wait = quick_retries();
  // keep_alive and frame_wait are shortened to 500 ms and 3000 ms, both far below the 20 s mute,
  // so each attempt times out quickly.
  short_wait.keep_alive = std::chrono::milliseconds(500);
  short_wait.frame_wait = std::chrono::milliseconds(3000);
  // Three attempts mean two retries: used() is 2, the retry lines count 1/3 and 2/3, and the final
  // message says 3. The dropped case also names round 0 as the last finished.
  const std::vector<Case> cases = {
      {"the connection is lost in round 1 every time",
       Json{{"service", "podcast"},
            {"kind", "drop"},
            {"round", 1},
            {"after_chunks", 1},
            {"times", 3}},
       quick_retries(),
       "播客音频生成失败：已重试 3 次仍未完成（上次完成到 round 0）：WebSocket 连接",
       {"  配音中断，正在重试 (1/3)，从 round 0 断点续传...",
        "  配音中断，正在重试 (2/3)，从 round 0 断点续传..."},
       "dropped in round 1 after 1 chunks"},
      {"the service answers pings but never sends a round",
       Json{{"service", "podcast"}, {"kind", "mute"}, {"round", 0}, {"seconds", 20}, {"times", 3}},
       short_wait,
       "播客音频生成失败：已重试 3 次仍未完成：WebSocket 连接超时（对端无响应）",
       {"  配音中断，正在重试 (1/3)...", "  配音中断，正在重试 (2/3)..."},
       "muted in round 0 until the client hung up"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_->reset();
    std::error_code ec;
    fs::remove(output_, ec);
    sim_->add_fault(c.fault);
    production::ProductionRun run;
    const Captured out = synthesise(kDialogue, scripted(), c.timing);

    EXPECT_THAT(failure_message(), StartsWith(c.message_start));
    EXPECT_EQ(run.used(), 2);
    EXPECT_THAT(out.out_lines(), ::testing::IsSupersetOf(c.retry_lines)) << out.out;
    // Each of the three connection records must carry the outcome the simulator gives this fault.
    const auto connections = settled_requests_of("podcast");
    ASSERT_EQ(connections.size(), 3u);
    for (const auto& connection : connections)
      EXPECT_EQ(connection.value("outcome", ""), c.outcome);
    EXPECT_FALSE(fs::exists(output_));
  }
}

TEST_F(PodcastAgainstCloudSim, ARefusedHandshakeIsRetriedAndNamesItsStatus) {
  {
    // Without keys the service refuses the upgrade itself, with an HTTP status.
    ws::WebSocketOptions options;
    // The handshake sends the app key and resource id but no access key.
    options.headers = {{"X-Api-App-Key", "aGjiRDfUWi"},
                       {"X-Api-Resource-Id", "volc.service_type.10050"}};
    try {
      ws::WebSocket::connect(sim_->variables().at("VOLC_TTS_WS_URL"), options);
      ADD_FAILURE() << "the simulator accepted a connection without keys";
    } catch (const ws::WebSocketHandshakeRefused& e) {
      // The refusal exposes the status and the body, and the body names the missing header.
      EXPECT_EQ(e.status(), 401);
      EXPECT_THAT(e.body(), HasSubstr("X-Api-Access-Key"));
      EXPECT_STREQ(e.what(), "server rejected WebSocket connection: HTTP 401");
    }
  }
  sim_->reset();

  // An empty access key reaches the service as a refused handshake. The key is restored and the
  // configuration reloaded right after the call, before any ASSERT can end the test and leave
  // later tests without it.
  env_.set("VOLC_TTS_ACCESS_KEY", "");
  config::reload_runtime_config();
  PodcastOverrides overrides = scripted();
  // Single voice with one speaker prints that speaker twice in the speaker list.
  overrides.voice_mode = "single";
  overrides.speaker_1 = "zh_female_only_v2_saturn_bigtts";
  const Captured out = synthesise(kDialogue, overrides);
  env_.set("VOLC_TTS_ACCESS_KEY", testing::kTestAccessKey);
  config::reload_runtime_config();

  EXPECT_EQ(
      failure_message(),
      "播客音频生成失败：已重试 3 次仍未完成：server rejected WebSocket connection: HTTP 401");
  EXPECT_THAT(out.out_lines(),
              ::testing::IsSupersetOf(
                  {"  生成模式 action=3 · 单人语音 · speakers=['zh_female_only_v2_saturn_bigtts', "
                   "'zh_female_only_v2_saturn_bigtts']",
                   "  正在连接豆包语音播客服务...", "  资源ID: volc.service_type.10050"}));
  const auto connections = sim_->requests_of("podcast");
  // Each of the three attempts is refused with 401.
  ASSERT_EQ(connections.size(), 3u);
  for (const auto& connection : connections)
    EXPECT_EQ(connection["status"], 401);
}

TEST_F(PodcastAgainstCloudSim, AnExistingFileIsKeptWithoutContactingTheService) {
  // An empty file counts as existing: it is kept at size 0, and the simulator sees no request at
  // all.
  testing::write_file(output_, "");
  const Captured out = synthesise(kDialogue, scripted());
  ASSERT_NO_THROW(rethrow_failure());
  EXPECT_EQ(out.out, "  音频已存在，跳过生成: " + output_.string() + "\n");
  EXPECT_EQ(fs::file_size(output_), 0u);
  EXPECT_TRUE(sim_->requests().empty());
}

} // namespace
} // namespace tellvane::speech
