// Recognition against the simulator's recorded-audio service: both modes, the headers and body
// it receives, the retries and what ends them, and the files it leaves.

#include "common/capture.h"
#include "production/retry_budget.h"
#include "speech/asr_volcengine.h"
#include "speech/speech_harness.h"
#include "support/codec.h"
#include "support/files.h"
#include "support/regex.h"

#include <array>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tellvane::speech {
namespace {

using testing::capture_output;
using testing::Captured;
using testing::CloudSim;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ScopedEnv;

// Quick waits: the protocol's pauses are the service's, not what is under test here.
const RecognitionPacing kFast{std::chrono::milliseconds(5), std::chrono::milliseconds(5), 180};

using codec::sha256_hex;

// The simulator and the seven-second tone are built once for the whole suite. Each test resets the
// simulator, exports its variables into env_, clears mode and resource so the defaults apply, and
// reloads the runtime config.
class AsrAgainstCloudSim : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    testing::load_test_config();
    // These are heap objects held in statics so they outlive every test; TearDownTestSuite deletes
    // them.
    sim_ = new CloudSim();
    audio_dir_ = new testing::TempDir();
    // Seven seconds of tone: audio the simulator never made, so it splits it evenly.
    const auto made = run_capture({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                   "sine=frequency=300:duration=7", "-ar", "24000", "-c:a",
                                   "libmp3lame", (audio_dir_->path() / "tone.mp3").string()},
                                  std::chrono::seconds(60));
    ASSERT_EQ(made.exit_code, 0) << made.err;
  }
  static void TearDownTestSuite() {
    delete sim_;
    delete audio_dir_;
  }

  void SetUp() override {
    sim_->reset();
    sim_->export_variables(env_);
    // Clearing these variables means the defaults apply: submit mode and the volc.seedasr.auc
    // resource, as the printed start lines show.
    env_.set("VOLC_ASR_MODE", std::nullopt);
    env_.set("VOLC_ASR_RESOURCE_ID", std::nullopt);
    config::reload_runtime_config();
  }

  // The runtime config is reloaded after each change so that the next recognition sees the new
  // value.
  void set(const std::string& name, const std::optional<std::string>& value) {
    env_.set(name, value);
    config::reload_runtime_config();
  }
  static fs::path tone() { return audio_dir_->path() / "tone.mp3"; }
  fs::path srt() const { return out_.path() / "audio/subtitles.srt"; }

  // Runs fn with output captured; returns what it threw (empty when nothing).
  template <typename F> std::string failure_of(F&& fn, Captured* printed = nullptr) {
    // An empty string means nothing was thrown, which is why tests compare the result with "".
    // Only std::exception is caught here.
    std::string failure;
    Captured out = capture_output([&] {
      try {
        fn();
      } catch (const std::exception& e) {
        failure = e.what();
      }
    });
    if (printed) *printed = out;
    return failure;
  }

  static CloudSim* sim_;
  static testing::TempDir* audio_dir_;
  // Declared before env_, so it runs after the variables are restored: the settings follow.
  struct ReloadAfterRestore {
    ~ReloadAfterRestore() { config::reload_runtime_config(); }
  } reload_;
  testing::TempDir out_;
  ScopedEnv env_;
};

CloudSim* AsrAgainstCloudSim::sim_ = nullptr;
testing::TempDir* AsrAgainstCloudSim::audio_dir_ = nullptr;

// The asr_pending fault answers the first two queries as still running, giving four requests in
// all. The blank dialogue line is dropped, leaving two rounds, and the context is sent with the
// later line first.
TEST_F(AsrAgainstCloudSim, SubmitModeSendsTheTaskPollsItAndWritesSubtitles) {
  sim_->add_fault(Json{{"service", "asr"}, {"kind", "asr_pending"}, {"queries", 2}});
  SrtResult result;
  Captured printed;
  const std::string failure = failure_of(
      [&] {
        result = transcribe_to_srt(
            tone(), srt(),
            {.dialogue_lines = std::vector<std::string>{"第一句台词", " ", "第二句台词"},
             .pacing = kFast});
      },
      &printed);
  ASSERT_EQ(failure, "") << printed.out;

  // Unknown audio is split evenly over its container duration (the tone plus encoder padding).
  ASSERT_EQ(result.utterances.size(), 2u);
  EXPECT_EQ(result.utterances[0].text, "模拟识别第1句");
  EXPECT_EQ(result.utterances[1].text, "模拟识别第2句");
  // The two utterances meet with no gap, and the last one ends near 7000 ms, within 200 ms.
  EXPECT_EQ(result.utterances[0].start_ms, 0);
  EXPECT_EQ(result.utterances[0].end_ms, result.utterances[1].start_ms);
  EXPECT_NEAR(static_cast<double>(result.utterances[1].end_ms), 7000.0, 200.0);
  EXPECT_EQ(result.path, srt());
  EXPECT_EQ(files::read_text(srt()), storage::format_srt(result.utterances));
  const auto context = build_dialogue_context({"第一句台词", "第二句台词"});
  EXPECT_THAT(
      printed.out_lines(),
      ElementsAre(
          "  调用豆包录音文件识别（mode=submit, resource=volc.seedasr.auc, source=base64）...",
          fmt::format("  注入对话上下文辅助识别：2 轮 / {} 字符", text::cp_length(context->text)),
          "  识别完成，共 2 条字幕 -> " + srt().string()));

  const auto requests = sim_->requests_of("asr");
  ASSERT_EQ(requests.size(), 4u) << "one submit, two 'running' answers, then the result";
  const Json& submit = requests[0];
  EXPECT_EQ(submit["path"], "/api/v3/auc/bigmodel/submit");
  EXPECT_EQ(submit["headers"]["x-api-app-key"], testing::kTestAppId);
  EXPECT_THAT(submit["headers"]["x-api-access-key"].get<std::string>(),
              ::testing::StartsWith("sha256:"));
  EXPECT_EQ(submit["headers"]["x-api-resource-id"], "volc.seedasr.auc");
  EXPECT_EQ(submit["headers"]["x-api-sequence"], "-1");
  EXPECT_FALSE(submit["headers"].contains("content-type")) << "the submit body is sent undeclared";
  const std::string task_id = submit["headers"]["x-api-request-id"];
  // The request id is a version-4 UUID, and it then serves as the task id for every query.
  EXPECT_TRUE(Regex("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
                  .full_match(task_id));
  // The simulator hashes the audio it decoded from the body, so a match shows that the exact file
  // bytes were sent.
  EXPECT_EQ(submit["audio_sha256"], sha256_hex(*files::read_text(tone())));

  const Json& body = submit["body"];
  EXPECT_EQ(body["user"], (Json{{"uid", testing::kTestAppId}}));
  EXPECT_EQ(body["audio"]["format"], "mp3");
  EXPECT_EQ(body["request"]["model_name"], "bigmodel");
  // Subtitle recognition omits vad_segment_duration, whereas brief-text recognition sends 1200.
  EXPECT_FALSE(body["request"].contains("vad_segment_duration"));
  const Json sent_context = Json::parse(body["request"]["corpus"]["context"].get<std::string>());
  EXPECT_EQ(sent_context["context_data"],
            Json::parse(R"([{"text": "第二句台词"}, {"text": "第一句台词"}])"));

  // Each query repeats the submit's request id and log id, has no sequence header, and sends an
  // empty object as its body.
  for (std::size_t i = 1; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i]["path"], "/api/v3/auc/bigmodel/query");
    EXPECT_EQ(requests[i]["headers"]["x-api-request-id"], task_id);
    EXPECT_FALSE(requests[i]["headers"].contains("x-api-sequence"));
    EXPECT_FALSE(requests[i]["headers"]["x-tt-logid"].get<std::string>().empty());
    EXPECT_FALSE(requests[i].contains("logid_mismatch")) << "queries carry the submit's log id";
    EXPECT_EQ(requests[i]["body"], Json::object());
  }
}

// The simulator can mishear, so that correcting subtitles from the script has work to do.
TEST_F(AsrAgainstCloudSim, AMishearingRecogniserSwapsWordsAndWritesNumbersOut) {
  // The mishear fault swaps the given word and writes digits out as numerals. The compared texts
  // therefore differ from the default answers in both ways.
  sim_->add_fault(Json{{"service", "asr"},
                       {"kind", "mishear"},
                       {"swap", Json{{"识别", "石碧"}}},
                       {"numbers", true}});
  SrtResult result;
  const std::string failure = failure_of(
      [&] { result = transcribe_to_srt(tone(), srt(), {.dialogue_lines = {}, .pacing = kFast}); });
  ASSERT_EQ(failure, "");
  ASSERT_EQ(result.utterances.size(), 2u);
  EXPECT_EQ(result.utterances[0].text, "模拟石碧第一句");
  EXPECT_EQ(result.utterances[1].text, "模拟石碧第二句");
}

TEST_F(AsrAgainstCloudSim, AnExistingSubtitleFileIsReusedEvenWithoutKeys) {
  // By default an existing subtitle file is parsed and returned without any request, so empty keys
  // do not matter.
  testing::write_file(srt(), "1\n00:00:01,000 --> 00:00:02,000\n旧字幕\n");
  set("VOLC_TTS_APP_KEY", "");
  set("VOLC_TTS_ACCESS_KEY", "");
  SrtResult result;
  Captured printed;
  EXPECT_EQ(
      failure_of([&] { result = transcribe_to_srt(tone(), srt(), {.pacing = kFast}); }, &printed),
      "");
  EXPECT_THAT(result.utterances, ElementsAre(Utterance{1000, 2000, "旧字幕"}));
  EXPECT_THAT(printed.out_lines(), ElementsAre("  字幕文件已存在，跳过识别: " + srt().string()));

  // Forced, the missing keys stop it before anything is sent.
  EXPECT_EQ(failure_of([&] {
              // ExistingSrt::recognise forces recognition, and the key check fails before any
              // request is sent, leaving the file untouched.
              transcribe_to_srt(tone(), srt(),
                                {.existing = ExistingSrt::recognise, .pacing = kFast});
            }),
            "缺少豆包录音文件识别密钥：请在 .env 配置 VOLC_TTS_APP_KEY / VOLC_TTS_ACCESS_KEY（ASR "
            "会默认复用），或单独填写 VOLC_ASR_*。");
  EXPECT_TRUE(sim_->requests_of("asr").empty());
  EXPECT_EQ(files::read_text(srt()), "1\n00:00:01,000 --> 00:00:02,000\n旧字幕\n");

  // An unparsable timestamp makes reuse fail with a time-format error instead of falling back to
  // recognition.
  testing::write_file(srt(), "1\n00:00:01,000 --> 00:0x:02,000\n坏时间\n");
  EXPECT_THAT(failure_of([&] { transcribe_to_srt(tone(), srt(), {.pacing = kFast}); }),
              HasSubstr("字幕文件时间格式错误"));
}

TEST_F(AsrAgainstCloudSim, ConfigurationErrorsAreNotRetried) {
  struct Case {
    const char* mode;
    const char* resource; // nullptr: the default
    std::string expected;
  };
  // The cases are flash mode with a non-turbo resource, an unknown mode name, and submit mode with
  // an unknown resource. Each fails without a retry message and with at most one request.
  const std::vector<Case> cases = {
      {"flash", "volc.seedasr.auc",
       "AUC 极速版识别失败: code=45000030 msg=requested resource not granted logid="},
      {"Batch", nullptr, "未知 VOLC_ASR_MODE: Batch"},
      {"submit", "volc.unknown", "AUC 提交任务失败: code=45000030"},
  };
  for (const auto& c : cases) {
    sim_->reset();
    set("VOLC_ASR_MODE", c.mode);
    set("VOLC_ASR_RESOURCE_ID", c.resource ? std::optional<std::string>(c.resource) : std::nullopt);
    Captured printed;
    const std::string failure = failure_of(
        [&] {
          transcribe_to_srt(tone(), srt(), {.existing = ExistingSrt::recognise, .pacing = kFast});
        },
        &printed);
    EXPECT_THAT(failure, ::testing::StartsWith(c.expected)) << c.mode;
    EXPECT_THAT(printed.out, Not(HasSubstr("正在重试"))) << c.mode;
    EXPECT_LE(sim_->requests_of("asr").size(), 1u) << c.mode;
    // rfind with position 0 is a starts-with test. Failures from the service add a line naming the
    // resource, which is volc.seedasr.auc when none is set.
    if (c.expected.rfind("AUC", 0) == 0) {
      EXPECT_THAT(failure, HasSubstr(fmt::format("\n当前资源 {} 未在该应用下开通。",
                                                 c.resource ? c.resource : "volc.seedasr.auc")));
    }
  }
  EXPECT_FALSE(fs::exists(srt()));

  sim_->reset();
  // A .flac path is refused by its extension before anything is sent.
  EXPECT_THAT(failure_of([&] {
                transcribe_to_srt(out_ / "take.flac", srt(),
                                  {.existing = ExistingSrt::recognise, .pacing = kFast});
              }),
              ::testing::StartsWith("不支持的音频格式: .flac；当前支持 .aac / "));
}

// A service holding the standard endpoint to links refuses the file's bytes; the user learns which
// setting gets the file recognised, and nothing is retried.
TEST_F(AsrAgainstCloudSim, ARefusedFileOnTheStandardEndpointPointsToTheFlashMode) {
  // The asr_url_only fault refuses the submitted bytes with code 45000001. The message points to
  // flash mode, and only the one request is made.
  sim_->add_fault(Json{{"service", "asr"}, {"kind", "asr_url_only"}});
  Captured printed;
  const std::string failure = failure_of(
      [&] {
        transcribe_to_srt(tone(), srt(), {.existing = ExistingSrt::recognise, .pacing = kFast});
      },
      &printed);
  EXPECT_THAT(failure, ::testing::StartsWith("AUC 提交任务失败: code=45000001"));
  EXPECT_THAT(failure, HasSubstr("请在设置里把 VOLC_ASR_MODE 改为 flash"));
  EXPECT_THAT(printed.out, Not(HasSubstr("正在重试")));
  EXPECT_EQ(sim_->requests_of("asr").size(), 1u);
  EXPECT_FALSE(fs::exists(srt()));
}

// The flash endpoint takes the turbo resource only, which is what an unset resource becomes.
TEST_F(AsrAgainstCloudSim, FlashModeOnTheTurboResourceAnswersInOneRequest) {
  set("VOLC_ASR_MODE", "FLASH");
  set("VOLC_ASR_RESOURCE_ID", std::nullopt);
  // The mode is matched regardless of case, and an unset resource becomes the turbo resource. One
  // request with a JSON content type returns the result, and with no dialogue no corpus is sent.
  SrtResult result;
  ASSERT_EQ(failure_of([&] {
              result = transcribe_to_srt(tone(), srt(),
                                         {.existing = ExistingSrt::recognise, .pacing = kFast});
            }),
            "");
  EXPECT_EQ(result.utterances.size(), 2u);
  const auto requests = sim_->requests_of("asr");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], "/api/v3/auc/bigmodel/recognize/flash");
  EXPECT_EQ(requests[0]["headers"]["x-api-resource-id"], "volc.bigasr.auc_turbo");
  EXPECT_EQ(requests[0]["headers"]["x-api-sequence"], "-1");
  EXPECT_EQ(requests[0]["headers"]["content-type"], "application/json");
  EXPECT_FALSE(requests[0]["body"]["request"].contains("corpus")) << "no dialogue, no context";
}

TEST_F(AsrAgainstCloudSim, TransientFailuresAreRetriedThroughTheProductionBudget) {
  // A dropped connection on submit is retried inside the request; a failed query is retried
  // as a whole recognition.
  sim_->add_fault(Json{{"service", "asr"}, {"kind", "timeout"}, {"seconds", 0}});
  // The dropped connection on submit is retried inside the request and takes budget retry 1. The
  // failed query restarts the whole recognition and takes retry 2.
  sim_->add_fault(Json{{"service", "asr"},
                       {"kind", "asr_status"},
                       {"stage", "query"},
                       {"code", 55000031},
                       {"message", "server busy"}});
  Captured printed;
  std::string failure;
  {
    production::ProductionRun run;
    failure = failure_of(
        [&] {
          transcribe_to_srt(tone(), srt(), {.existing = ExistingSrt::recognise, .pacing = kFast});
        },
        &printed);
    // The count is read inside the block, while the run is still active.
    EXPECT_EQ(run.used(), 2);
  }
  ASSERT_EQ(failure, "") << printed.out;
  EXPECT_THAT(
      printed.out_lines(),
      ElementsAre(
          HasSubstr("调用豆包录音文件识别"), "  语音识别提交请求超时或断连，正在重试 (1/3)...",
          "  [retry] 全局付费重试 1/4 · 语音识别提交",
          "  字幕识别失败，正在重试 (1/3)... 原因: AUC 查询任务失败: code=55000031 msg=server busy",
          "  [retry] 全局付费重试 2/4 · 字幕识别", HasSubstr("调用豆包录音文件识别"),
          HasSubstr("识别完成，共 2 条字幕")));
  EXPECT_TRUE(fs::exists(srt()));
}

TEST_F(AsrAgainstCloudSim, RepeatedFailuresEndWithTheLastReason) {
  struct Case {
    Json fault;
    RecognitionPacing pacing;
    std::string reason;
  };
  RecognitionPacing three_queries = kFast;
  three_queries.max_queries = 3;
  // Both faults last for three attempts, so every attempt fails. With max_queries 3, the pending
  // task runs out of queries. The final message gives the retry count and the last reason.
  const std::vector<Case> cases = {
      {Json{{"service", "asr"}, {"kind", "asr_pending"}, {"queries", 100}, {"times", 3}},
       three_queries, "AUC 查询任务超时（超过 6 分钟未完成）"},
      {Json{{"service", "asr"}, {"kind", "asr_empty"}, {"times", 3}}, kFast,
       "识别结果为空，无法生成字幕。原始返回文本: ''"},
  };
  for (const auto& c : cases) {
    sim_->reset();
    sim_->add_fault(c.fault);
    Captured printed;
    const std::string failure = failure_of(
        [&] {
          transcribe_to_srt(tone(), srt(),
                            {.existing = ExistingSrt::recognise, .pacing = c.pacing});
        },
        &printed);
    EXPECT_EQ(failure, "字幕识别失败：已重试 3 次仍未完成：" + c.reason);
    EXPECT_THAT(printed.out_lines(),
                Contains("  字幕识别失败，正在重试 (2/3)... 原因: " + c.reason));
    EXPECT_FALSE(fs::exists(srt()));
  }
}

TEST_F(AsrAgainstCloudSim, AnExhaustedBudgetEndsTheCallAtOnce) {
  sim_->add_fault(Json{{"service", "asr"},
                       {"kind", "asr_status"},
                       {"stage", "submit"},
                       {"code", 55000000},
                       {"message", "internal"},
                       {"times", 5}});
  // The run's four retries are spent first. The failed submit then cannot be retried, so the
  // exhausted-budget exception ends the call after one request.
  production::ProductionRun run;
  bool exhausted = false;
  capture_output([&] {
    for (int i = 0; i < production::MAX_PRODUCTION_RETRIES; ++i)
      production::try_consume_retry("其他步骤");
    try {
      transcribe_to_srt(tone(), srt(), {.existing = ExistingSrt::recognise, .pacing = kFast});
    } catch (const production::ProductionRetryBudgetExhausted&) {
      exhausted = true;
    }
  });
  EXPECT_TRUE(exhausted);
  EXPECT_EQ(sim_->requests_of("asr").size(), 1u);
}

// transcribe_to_text ends each sentence with a full stop on its own line. It sends
// vad_segment_duration 1200 and no corpus, because no context was passed.
TEST_F(AsrAgainstCloudSim, BriefTextComesInParagraphs) {
  std::string text;
  Captured printed;
  ASSERT_EQ(failure_of([&] { text = transcribe_to_text(tone(), std::nullopt, kFast); }, &printed),
            "");
  EXPECT_EQ(text, "模拟识别第1句。\n模拟识别第2句。");
  EXPECT_THAT(printed.out_lines(), ElementsAre("  调用豆包录音文件识别（简报导入, mode=submit, "
                                               "resource=volc.seedasr.auc, source=base64）...",
                                               fmt::format("  简报转写完成，共 2 条分句 -> {} 字",
                                                           text::cp_length(text))));
  const auto requests = sim_->requests_of("asr");
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0]["body"]["request"]["vad_segment_duration"], 1200);
  EXPECT_FALSE(requests[0]["body"]["request"].contains("corpus"));

  sim_->reset();
  // Empty results on all three attempts fail with the text-import wording rather than the subtitle
  // wording.
  sim_->add_fault(Json{{"service", "asr"}, {"kind", "asr_empty"}, {"times", 3}});
  EXPECT_EQ(failure_of([&] { transcribe_to_text(tone(), std::nullopt, kFast); }),
            "音频转文字失败：已重试 3 次仍未完成：识别结果为空，无法提取文字");
}

} // namespace
} // namespace tellvane::speech
