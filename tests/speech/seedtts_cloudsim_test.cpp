// Single-voice synthesis against the cloud simulator's streaming endpoint: real speech, the
// requests as the service receives them, faults aimed at one request, and the machine-wide turn.

#include "common/capture.h"
#include "production/retry_budget.h"
#include "speech/speech_harness.h"
#include "speech/tts_doubao.h"
#include "speech/tts_seedtts.h"
#include "support/codec.h"
#include "support/file_lock.h"
#include "support/json_file.h"
#include "support/process.h"
#include "support/regex.h"

#include <algorithm>
#include <exception>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <set>
#include <thread>

namespace tellvane::speech {
namespace {

namespace fs = std::filesystem;
using testing::capture_output;
using testing::Captured;
using testing::CloudSim;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ScopedEnv;

// The streaming voice used by default; its name ends in "_uranus_bigtts", which the resource test
// maps to "seed-tts-2.0", so every request here goes to the seedtts service of the simulator.
constexpr const char* kVoice = "zh_female_vv_uranus_bigtts";

// Lines A and B share the episode's instruction, C has its own, D returns to the episode's:
// three requests.
const std::vector<authoring::DialogueLine> kDialogue = {
    {"旁白", "今天我们来聊一聊海边那座老灯塔的故事。", ""},
    {"旁白", "它在风雨里站了一百多年。", ""},
    {"旁白", "有一年冬天，风暴整整刮了三天三夜！", "紧张地，语速加快"},
    {"旁白", "灯塔的光却一次也没有熄灭过。", ""},
};
// The request texts that kDialogue should yield. Lines joined into one batch are separated by a
// single line feed, and the batches keep the dialogue's order.
const std::vector<std::string> kBatchTexts = {
    "今天我们来聊一聊海边那座老灯塔的故事。\n它在风雨里站了一百多年。",
    "有一年冬天，风暴整整刮了三天三夜！",
    "灯塔的光却一次也没有熄灭过。",
};
constexpr const char* kEpisodeInstruction = "平静温和地讲述";

// Every pause and poll is 20 ms, so the retry and lock-wait tests run quickly. The fields left
// unset keep whatever SingleVoiceTiming gives them by default.
SingleVoiceTiming quick() {
  SingleVoiceTiming timing;
  timing.retry_pause = std::chrono::milliseconds(20);
  timing.batch_pause = std::chrono::milliseconds(20);
  timing.lock_poll = std::chrono::milliseconds(20);
  return timing;
}

// The playing time a full decode finds.
double decoded_seconds(const fs::path& file) {
  // Runs a full decode to the null muxer, because only a real decode reports the playing time of
  // every frame. The two-minute limit covers even the longest file here.
  const auto full =
      run_capture({"ffmpeg", "-nostdin", "-hide_banner", "-i", file.string(), "-f", "null", "-"},
                  std::chrono::seconds(120));
  EXPECT_EQ(full.exit_code, 0) << full.err;
  double seconds = 0;
  // ffmpeg prints progress lines to stderr, and the loop keeps the last match, which is the final
  // position. For example, "time=00:01:02.50" gives 0*3600 + 1*60 + 2.5 = 62.5. If nothing
  // matches, the result stays 0.
  for (const auto& m : Regex(R"(time=(\d+):(\d+):(\d+(?:\.\d+)?))").find_all(full.err))
    seconds = std::stoi(m.group(1)) * 3600.0 + std::stoi(m.group(2)) * 60.0 + std::stod(m.group(3));
  return seconds;
}

std::string probe(const fs::path& file, const std::string& entry) {
  // Prints the bare value of one stream field, such as codec_name or sample_rate, with no key or
  // section wrapper, so the stripped output compares directly with "mp3" or "24000".
  const auto result = run_capture({"ffprobe", "-v", "error", "-show_entries", "stream=" + entry,
                                   "-of", "default=noprint_wrappers=1:nokey=1", file.string()},
                                  std::chrono::seconds(30));
  return text::strip(result.out);
}

// The request frame's payload of a recorded connection (null when none arrived).
Json request_of(const Json& connection) {
  // Only the first frame that has a payload counts. A connection refused at the handshake has no
  // frames with a payload and gives null.
  for (const auto& frame : connection["frames"])
    if (frame.contains("payload")) return frame["payload"];
  return nullptr;
}

std::vector<std::string> texts_of(const std::vector<Json>& connections) {
  std::vector<std::string> out;
  // A connection that never received a request has no "text" field. The placeholder lets the
  // handshake-refused case be written as one entry in the expected list.
  for (const auto& c : connections)
    out.push_back(c.value("text", std::string("<no request>")));
  return out;
}

// The speech of the requests that finished, which is all the file may hold.
double kept_seconds(const std::vector<Json>& connections) {
  double ms = 0;
  // Dropped or muted connections are skipped even when they streamed some audio. For example,
  // three finished requests of 1200, 900 and 700 ms give 2.8 s.
  for (const auto& c : connections)
    if (c.value("outcome", "") == "finished") ms += c["audio_ms"].get<double>();
  return ms / 1000.0;
}

class SingleVoiceAgainstCloudSim : public testing::SimulatedSpeech {
protected:
  // The base SetUp resets the simulator and exports its addresses first. These three variables are
  // then unset, so the character limit, model and tag-parser choice fall back to their defaults;
  // test 1 relies on that to expect "seed-tts-2.0-expressive".
  void SetUp() override {
    SimulatedSpeech::SetUp();
    env_.set("VOLC_TTS_SEED_MAX_CHARS", std::nullopt);
    env_.set("VOLC_TTS_SEED_MODEL", std::nullopt);
    env_.set("VOLC_TTS_SEED_USE_TAG_PARSER", std::nullopt);
    output_ = home_.path() / "audio" / "podcast.mp3";
  }

  // Returns whatever the synthesis printed. Any exception is kept in failure_ rather than let out,
  // so the printed lines can still be checked after a failure.
  Captured synthesise(const std::string& voice = kVoice,
                      const SingleVoiceTiming& timing = quick()) {
    // Both must be cleared before each loop case. Otherwise a previous case's exception would
    // linger, or its finished file would make the synthesis skip as "already exists" (see the last
    // test) without contacting the service.
    failure_ = nullptr;
    std::error_code ec;
    fs::remove(output_, ec);
    return capture_output([&] {
      try {
        generate_single_voice(
            kDialogue, output_, voice,
            {.instruction = kEpisodeInstruction, .speech_rate = 1.2, .use_tag_parser = true},
            timing);
      } catch (...) {
        failure_ = std::current_exception();
      }
    });
  }

  // Lets a test turn the stored failure back into an exception, so ASSERT_NO_THROW or a typed
  // catch can inspect it.
  void rethrow_failure() {
    if (failure_) std::rethrow_exception(failure_);
  }

  // The file lasts as long as the speech of the requests that finished, joined once each.
  void expect_file_holds(const std::vector<Json>& connections) {
    ASSERT_TRUE(fs::exists(output_));
    EXPECT_EQ(probe(output_, "codec_name"), "mp3");
    EXPECT_EQ(probe(output_, "sample_rate"), "24000");
    // Requests that failed partway are left out, so a file that kept a partial clip before a retry
    // would come out too long.
    const double expected = kept_seconds(connections);
    // Guards against the near-equality below passing trivially with an empty or almost empty
    // result.
    EXPECT_GT(expected, 2.0);
    // Re-encoding at the seams adds or trims a few frames per request, never a whole clip.
    EXPECT_NEAR(decoded_seconds(output_), expected, 0.25);
  }

  testing::TempDir home_;
  fs::path output_;
  std::exception_ptr failure_;
};

TEST_F(SingleVoiceAgainstCloudSim, EachBatchIsOneRequestAndTheFileJoinsTheirSpeech) {
  const Captured out = synthesise();
  ASSERT_NO_THROW(rethrow_failure()) << out.out;

  const auto printed = out.out_lines();
  // Expected output: two header lines, one completion line per batch (three), and the save line.
  ASSERT_EQ(printed.size(), 6u) << out.out;
  EXPECT_EQ(printed[0],
            "  生成模式 seed-tts-2.0 · 单人语音指令 · speaker=zh_female_vv_uranus_bigtts "
            "· 4 段台词合并成 3 次合成 · 整集指令「平静温和地讲述…」 · 1 句带独立指令");
  EXPECT_EQ(printed[1], "  资源ID: seed-tts-2.0 · 模型: seed-tts-2.0-expressive");
  // Each completion line names its batch out of 3 and its size in whole KB; the size varies, so it
  // is matched by pattern.
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(Regex(fmt::format(R"(  第 {}/3 段配音完成（\d+ KB）)", i + 1))
                    .full_match(printed[static_cast<std::size_t>(2 + i)]))
        << printed[static_cast<std::size_t>(2 + i)];
  EXPECT_TRUE(Regex(R"(  音频已保存: .*podcast\.mp3 \(\d+\.\d MB\))").full_match(printed[5]));

  // Connections are recorded in the order they arrived, and the texts must match kBatchTexts in
  // that order.
  const auto connections = sim_->requests_of("seedtts");
  ASSERT_EQ(connections.size(), 3u);
  EXPECT_EQ(texts_of(connections), kBatchTexts);
  // Batch 2 is line C alone, with its own instruction; batches 1 and 3 carry the episode's.
  const std::vector<std::string> instructions = {kEpisodeInstruction, "紧张地，语速加快",
                                                 kEpisodeInstruction};
  std::set<std::string> connect_ids;
  for (std::size_t i = 0; i < connections.size(); ++i) {
    SCOPED_TRACE(i);
    const Json& headers = connections[i]["headers"];
    EXPECT_EQ(headers["x-api-app-key"], testing::kTestAppId);
    // The recorded access key is compared with "sha256:" plus the first 16 hex characters of the
    // test key's digest, not with the key itself.
    EXPECT_EQ(headers["x-api-access-key"],
              "sha256:" + codec::sha256_hex(testing::kTestAccessKey).substr(0, 16));
    EXPECT_EQ(headers["x-api-resource-id"], "seed-tts-2.0");
    connect_ids.insert(headers["x-api-connect-id"].get<std::string>());
    // One frame: a full client request without sequence or event.
    ASSERT_EQ(connections[i]["frames"].size(), 1u);
    EXPECT_EQ(connections[i]["frames"][0]["type"], 1);
    EXPECT_EQ(connections[i]["frames"][0]["flags"], 0);
    const Json request = request_of(connections[i]);
    EXPECT_EQ(request["req_params"]["speaker"], kVoice);
    // With speech_rate 1.2 passed to generate_single_voice, the request is expected to carry 20;
    // the request test checks the same pair.
    EXPECT_EQ(request["req_params"]["audio_params"]["speech_rate"], 20);
    EXPECT_EQ(request["req_params"]["model"], "seed-tts-2.0-expressive");
    // "additions" travels as a JSON string inside the JSON request, so it is parsed before its
    // fields are compared.
    const auto additions = json_file::parse(request["req_params"]["additions"].get<std::string>());
    ASSERT_TRUE(additions);
    // context_texts holds exactly one entry, the batch's trimmed instruction.
    EXPECT_EQ((*additions)["context_texts"], Json::array({instructions[i]}));
    EXPECT_EQ((*additions)["use_tag_parser"], true);
  }
  EXPECT_EQ(connect_ids.size(), 3u) << "every connection announces itself anew";
  expect_file_holds(connections);
}

// A failed request costs one paid retry and is sent again by itself: the requests before it
// are not repeated and the file holds each batch's speech once.
TEST_F(SingleVoiceAgainstCloudSim, AFailedRequestIsRetriedAloneAndKeepsTheAudioBeforeIt) {
  struct Case {
    const char* name;
    Json fault;
    std::size_t failed_batch; // 1-based
  };
  // Each fault names the simulator's connection count (1-based across the whole run), so "request"
  // 2 is the second connection overall. The 503 case has no "request" field and hits the first
  // connection.
  const std::vector<Case> cases = {
      {"stream dropped after one audio frame of the second request",
       Json{{"service", "seedtts"}, {"kind", "drop"}, {"request", 2}, {"after_chunks", 1}}, 2},
      {"stream dropped before any audio of the last request",
       Json{{"service", "seedtts"}, {"kind", "drop"}, {"request", 3}, {"after_chunks", 0}}, 3},
      {"an error frame that is not a business error",
       Json{{"service", "seedtts"},
            {"kind", "error_frame"},
            {"request", 1},
            {"message", "internal server error"}},
       1},
      {"a failed session that is not a business error",
       Json{{"service", "seedtts"},
            {"kind", "error_frame"},
            {"request", 2},
            {"event", "session_failed"},
            {"message", "synthesis timeout"}},
       2},
      {"a finished session whose status is a failure",
       Json{{"service", "seedtts"},
            {"kind", "error_frame"},
            {"request", 3},
            {"event", "session_finished"},
            {"message", "synthesis timeout"}},
       3},
      {"handshake refused with 503",
       Json{{"service", "seedtts"}, {"kind", "http_status"}, {"status", 503}}, 1},
  };
  // The ProductionRun is created inside each case, so its paid-retry count starts fresh for that
  // case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_->reset();
    sim_->add_fault(c.fault);
    production::ProductionRun run;
    const Captured out = synthesise();
    ASSERT_NO_THROW(rethrow_failure()) << out.out;
    // One failure means one retry, charged once against the global paid-retry budget.
    EXPECT_EQ(run.used(), 1);
    EXPECT_THAT(out.out_lines(), Contains("  [retry] 全局付费重试 1/4 · 语音指令配音"));
    EXPECT_THAT(out.out_lines(),
                Contains(fmt::format("  第 {}/3 段配音中断，正在重试 (1/2)...", c.failed_batch)))
        << out.out;

    const auto connections = sim_->requests_of("seedtts");
    std::vector<std::string> expected = kBatchTexts;
    // The failed batch appears twice: the failed attempt and its retry, with no earlier batch
    // repeated. For failed_batch 2 this gives {b1, b2, b2, b3}.
    expected.insert(expected.begin() + static_cast<long>(c.failed_batch) - 1,
                    kBatchTexts[c.failed_batch - 1]);
    // A refused handshake never carries a text, so the first of the two batch-1 connections shows
    // the "<no request>" placeholder.
    if (c.fault["kind"] == "http_status") expected.front() = "<no request>";
    EXPECT_EQ(texts_of(connections), expected);
    // This holds only if each batch's speech is in the file once, with the failed attempt's
    // partial audio left out.
    expect_file_holds(connections);
  }
}

TEST_F(SingleVoiceAgainstCloudSim, BusinessErrorsEndAtOnceWithoutRetryOrFile) {
  struct Case {
    const char* name;
    Json fault;
    std::string code;
    std::string message_start;
    std::size_t requests;
  };
  // Each case gives the number of connections made before the synthesis stopped: for an error at
  // the second request, the first request finished and nothing followed the failure.
  const std::vector<Case> cases = {
      {"moderation at the second request",
       Json{{"service", "seedtts"},
            {"kind", "error_frame"},
            {"request", 2},
            {"code", 50400000},
            {"message", "TextRiskAuditFailed: content filter rejected the text"}},
       "content_filter", "播客文案触发了豆包内容安全审核（content filter）。", 2},
      {"moderation reported as a failed session",
       Json{{"service", "seedtts"},
            {"kind", "error_frame"},
            {"request", 1},
            {"event", "session_failed"},
            {"message", "quota exceeded: concurrency"}},
       "quota_exceeded", "豆包播客接口并发配额超限", 1},
      {"a business error in the status of the finished session",
       Json{{"service", "seedtts"},
            {"kind", "error_frame"},
            {"request", 2},
            {"event", "session_finished"},
            {"code", 45000292},
            {"message", "quota exceeded: concurrency"}},
       "quota_exceeded", "豆包播客接口并发配额超限", 2},
      {"handshake 403", Json{{"service", "seedtts"}, {"kind", "http_status"}, {"status", 403}},
       "seedtts_handshake_403",
       "豆包语音合成 2.0（seed-tts-2.0）连接被拒：HTTP 403（资源未授权）。\n  多半是", 1},
      {"handshake 401", Json{{"service", "seedtts"}, {"kind", "http_status"}, {"status", 401}},
       "seedtts_handshake_401",
       "豆包语音合成 2.0（seed-tts-2.0）鉴权失败：HTTP 401。\n  请检查 .env 里的", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_->reset();
    sim_->add_fault(c.fault);
    production::ProductionRun run;
    const Captured out = synthesise();
    // The rethrow must produce a PodcastBusinessError. Any other exception type escapes the try
    // and fails the test, and no exception reaches ADD_FAILURE.
    try {
      rethrow_failure();
      ADD_FAILURE() << "the synthesis went on after a business error";
    } catch (const PodcastBusinessError& e) {
      EXPECT_EQ(e.code(), c.code);
      EXPECT_THAT(e.what(), ::testing::StartsWith(c.message_start));
    }
    // A business error charges nothing to the paid-retry budget and prints no "重试 (" line.
    EXPECT_EQ(run.used(), 0);
    EXPECT_THAT(out.out, Not(HasSubstr("重试 (")));
    EXPECT_EQ(sim_->requests_of("seedtts").size(), c.requests);
    // The file must not exist even when earlier batches finished, so partial speech is never
    // saved.
    EXPECT_FALSE(fs::exists(output_));
  }
}

// Three failed attempts at one request end the synthesis with nothing written, and the
// machine-wide lock is free again for the next job.
TEST_F(SingleVoiceAgainstCloudSim, ThreeFailuresOfOneRequestEndTheSynthesisWithNothingWritten) {
  struct Case {
    const char* name;
    std::vector<Json> faults;
    SingleVoiceTiming timing;
    const char* message_start;
    std::vector<std::string> texts;
    std::vector<std::string> outcomes;
  };
  // The outcome the simulator records for a connection it dropped after one audio chunk, as set by
  // "after_chunks" 1.
  const std::string dropped = "dropped after 1 audio frames";
  // The client pings at half the frame wait and the muted service answers every ping.
  SingleVoiceTiming short_wait = quick();
  // A 3 s frame wait ends each attempt long before the 20 s mute would. The three muted attempts
  // then fail within about 9 s plus the retry pauses.
  short_wait.frame_wait = std::chrono::milliseconds(3000);
  const std::string muted = "muted until the client hung up";
  // The faults on connections 2, 3 and 4 all fall on batch 2's attempts, because batch 1 finished
  // on connection 1.
  const std::vector<Case> cases = {
      {"the second request's stream is lost three times",
       {Json{{"service", "seedtts"}, {"kind", "drop"}, {"request", 2}, {"after_chunks", 1}},
        Json{{"service", "seedtts"}, {"kind", "drop"}, {"request", 3}, {"after_chunks", 1}},
        Json{{"service", "seedtts"}, {"kind", "drop"}, {"request", 4}, {"after_chunks", 1}}},
       quick(),
       "第 2/3 段配音失败：已重试 3 次仍未完成：",
       {kBatchTexts[0], kBatchTexts[1], kBatchTexts[1], kBatchTexts[1]},
       {"finished", dropped, dropped, dropped}},
      {"the service answers pings but never sends a frame",
       {Json{{"service", "seedtts"}, {"kind", "mute"}, {"seconds", 20}, {"times", 3}}},
       short_wait,
       "第 1/3 段配音失败：已重试 3 次仍未完成：WebSocket 连接超时（对端无响应）",
       {kBatchTexts[0], kBatchTexts[0], kBatchTexts[0]},
       {muted, muted, muted}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_->reset();
    for (const auto& fault : c.faults)
      sim_->add_fault(fault);
    production::ProductionRun run;
    // The case's timing is passed so the mute case can use the short frame wait.
    const Captured out = synthesise(kVoice, c.timing);
    try {
      rethrow_failure();
      ADD_FAILURE() << "three failed attempts were taken for a finished batch";
    } catch (const Error& e) {
      EXPECT_THAT(e.what(), ::testing::StartsWith(c.message_start));
    }
    // Three attempts are the first try plus two retries, and each retry charges the global budget
    // once.
    EXPECT_EQ(run.used(), 2);
    // settled_requests_of waits until each connection has recorded its end, because the client can
    // hang up on a muted connection before the simulator records the outcome.
    const auto connections = settled_requests_of("seedtts");
    EXPECT_EQ(texts_of(connections), c.texts);
    std::vector<std::string> outcomes;
    for (const auto& connection : connections)
      outcomes.push_back(connection.value("outcome", ""));
    EXPECT_EQ(outcomes, c.outcomes);
    EXPECT_FALSE(fs::exists(output_));
    // The synthesis takes this same file lock. try_lock succeeds only if the failed run released
    // it on the way out.
    auto lock = FileLock::open(config::locations().DATA_DIR / ".seedtts.lock");
    EXPECT_TRUE(lock.try_lock()) << "the failed synthesis still holds the machine-wide lock";
  }
}

TEST_F(SingleVoiceAgainstCloudSim, RefusedBeforeAnythingIsSent) {
  struct Case {
    std::string voice;
    std::string message_start;
  };
  // One voice is refused as podcast-only, and a blank voice is refused as empty. Both refusals
  // come before any connection is made.
  const std::vector<Case> cases = {
      {"zh_male_dayixiansheng_v2_saturn_bigtts", "当前音色是双人播客专用音色"},
      {"   ", "seedtts 配音需要一个有效音色（tts_speaker_1）。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.voice);
    synthesise(c.voice);
    try {
      rethrow_failure();
      ADD_FAILURE() << "the voice was accepted";
    } catch (const Error& e) {
      EXPECT_THAT(e.what(), ::testing::StartsWith(c.message_start));
    }
  }
  // The check comes after both cases; since the simulator is not reset between them, it covers
  // both.
  EXPECT_TRUE(sim_->requests_of("seedtts").empty());
}

// Two syntheses that meet at the lock take whole turns: the service sees every request of one
// before any of the other, and nothing at all while a third holder keeps the lock.
TEST_F(SingleVoiceAgainstCloudSim, TwoSynthesesTakeWholeTurnsOnTheMachineLock) {
  // Taking the machine-wide lock before starting the threads makes both syntheses wait, whichever
  // reaches the lock first.
  const fs::path lock_path = config::locations().DATA_DIR / ".seedtts.lock";
  fs::create_directories(lock_path.parent_path());
  auto holder = FileLock::open(lock_path);
  ASSERT_TRUE(holder.try_lock());

  // The second voice also maps to "seed-tts-2.0", because its name ends in "_tob".
  const std::vector<std::string> voices = {"zh_female_vv_uranus_bigtts",
                                           "saturn_zh_male_shuanglang_tob"};
  std::vector<std::exception_ptr> failures(2);
  // Starts at a value no passing run can give, so the test fails if the sampling line below never
  // runs.
  std::size_t requests_while_held = 99;
  const Captured out = capture_output([&] {
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < 2; ++i)
      threads.emplace_back([&, i] {
        try {
          generate_single_voice(kDialogue, home_.path() / fmt::format("voice_{}.mp3", i), voices[i],
                                {.instruction = kEpisodeInstruction}, quick());
        } catch (...) {
          failures[i] = std::current_exception();
        }
      });
    // Give both a moment to reach the lock; the assertions below do not depend on it.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // Sampled while this test still holds the lock, so it must be zero whether or not the threads
    // have reached the lock yet.
    requests_while_held = sim_->requests_of("seedtts").size();
    // Releasing the lock only after sampling lets the two threads take their turns. Joining inside
    // capture_output keeps their printed lines in the capture.
    holder.unlock();
    for (auto& t : threads)
      t.join();
  });
  // Any thread's failure is raised again here, on the test thread.
  for (auto& failure : failures)
    if (failure) std::rethrow_exception(failure);

  EXPECT_EQ(requests_while_held, 0u);
  std::vector<std::string> order;
  for (const auto& connection : sim_->requests_of("seedtts"))
    order.push_back(request_of(connection)["req_params"]["speaker"]);
  // Two syntheses of three batches each make six requests.
  ASSERT_EQ(order.size(), 6u);
  const std::vector<std::string> a_first = {voices[0], voices[0], voices[0],
                                            voices[1], voices[1], voices[1]};
  const std::vector<std::string> b_first = {voices[1], voices[1], voices[1],
                                            voices[0], voices[0], voices[0]};
  // Either order is allowed; what must hold is that no request of one voice falls between requests
  // of the other.
  EXPECT_TRUE(order == a_first || order == b_first) << ::testing::PrintToString(order);
  const auto printed = out.out_lines();
  // Each thread prints the waiting line once, because both met the lock held by this test.
  EXPECT_EQ(std::count(printed.begin(), printed.end(),
                       "  [tts_seedtts] 另一个任务正在生成单人语音，等待全局配音锁释放 ..."),
            2);
  // All lock holders here live in this process, so whichever wrote the lock file last, the
  // recorded holder is this process's pid.
  EXPECT_EQ(parse_lock_holder(holder.read_content()), ::getpid());
}

TEST_F(SingleVoiceAgainstCloudSim, AnExistingFileIsKeptWithoutContactingTheService) {
  // A one-byte file is enough to trigger the skip path, because its content is never checked.
  testing::write_file(output_, "x");
  const Captured out =
      capture_output([&] { generate_single_voice(kDialogue, output_, kVoice, {}, quick()); });
  EXPECT_EQ(out.out, "  音频已存在，跳过生成: " + output_.string() + "\n");
  // The file is left untouched at one byte, and the simulator records no connection to any
  // service.
  EXPECT_EQ(fs::file_size(output_), 1u);
  EXPECT_TRUE(sim_->requests().empty());
}

} // namespace
} // namespace tellvane::speech
