// Voice samples against the cloud simulator: which route a voice takes and what the service is
// asked, the samples that are kept, and the failures that end a sample without a file.

#include "common/capture.h"
#include "speech/speech_harness.h"
#include "speech/tts_doubao.h"
#include "speech/tts_preview.h"
#include "support/files.h"
#include "support/json_file.h"
#include "support/process.h"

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
using ::testing::HasSubstr;
using testing::ScopedEnv;
using ::testing::StartsWith;

constexpr const char* kPodcastVoice = "zh_male_dayixiansheng_v2_saturn_bigtts";
constexpr const char* kStreamingVoice = "zh_female_vv_uranus_bigtts";
constexpr const char* kEnglishVoice = "en_female_anna_uranus_bigtts";

// Reads the container's stated duration rather than decoding. Output that is not a number gives 0,
// so the later EXPECT_GT fails without throwing.
double decoded_seconds(const fs::path& file) {
  const auto probe = run_capture({"ffprobe", "-v", "error", "-show_entries", "format=duration",
                                  "-of", "default=noprint_wrappers=1:nokey=1", file.string()},
                                 std::chrono::seconds(30));
  EXPECT_EQ(probe.exit_code, 0) << probe.err;
  try {
    return std::stod(text::strip(probe.out));
  } catch (const std::exception&) {
    return 0;
  }
}

// The JSON payloads the client sent on one recorded connection, in order.
std::vector<Json> payloads_of(const Json& connection) {
  std::vector<Json> out;
  // Frames without a payload, such as bare control frames, are skipped, so the index in the result
  // is not the frame index.
  for (const auto& frame : connection["frames"])
    if (frame.contains("payload")) out.push_back(frame["payload"]);
  return out;
}

// dir_ is one temp directory per test, so the cases inside a test need distinct destination paths.
class VoicePreviewAgainstCloudSim : public testing::SimulatedSpeech {
protected:
  // Runs a sample and hands back what it threw, if anything.
  std::exception_ptr attempt(const std::string& voice, const fs::path& dest,
                             const PreviewOptions& options = {}) {
    try {
      synthesize_to_file(voice, dest, options);
    } catch (...) {
      return std::current_exception();
    }
    return nullptr;
  }

  testing::TempDir dir_;
};

TEST_F(VoicePreviewAgainstCloudSim, EachVoiceTakesItsRouteAndSpeaksItsText) {
  struct Case {
    std::string voice;
    std::string own_text; // empty: the default text
    std::string service;
    std::string spoken;
  };
  // The English voice without its own text gets an English default. Text given in the options
  // replaces the default whatever the voice's language.
  const std::vector<Case> cases = {
      {kPodcastVoice, "", "podcast", "岚舟说说，祝您身体健康！"},
      {kStreamingVoice, "", "seedtts", "岚舟说说，祝您身体健康！"},
      {kEnglishVoice, "", "seedtts", "Hello! Hope this voice makes your day brighter."},
      {kEnglishVoice, "这是我自己的一句话。", "seedtts", "这是我自己的一句话。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.voice + " / " + c.own_text);
    sim_->reset();
    // The English voice appears twice, so the text's byte size is part of the name to keep the two
    // samples apart.
    const fs::path dest =
        dir_.path() / "samples" / fmt::format("{}-{}.mp3", c.voice, c.own_text.size());
    PreviewOptions options;
    if (!c.own_text.empty()) options.text = c.own_text;
    // The voice arrives as a settings field may hold it.
    const auto failure = attempt("  " + c.voice + " ", dest, options);
    ASSERT_EQ(failure, nullptr);
    EXPECT_GT(decoded_seconds(dest), 0.3);

    const auto connections = sim_->requests_of(c.service);
    ASSERT_EQ(connections.size(), 1u) << "one attempt, no retries";
    // Only one connection in total: the route that does not match the voice is never contacted.
    EXPECT_EQ(sim_->requests().size(), 1u) << "the other route is not touched";
    const auto payloads = payloads_of(connections[0]);
    if (c.service == "podcast") {
      EXPECT_EQ(connections[0]["headers"]["x-api-resource-id"], "volc.service_type.10050");
      // Start connection, start session with the whole request, finish session; the goodbye
      // after the audio may or may not be recorded before the client hangs up.
      const Json& frames = connections[0]["frames"];
      ASSERT_GE(frames.size(), 3u);
      EXPECT_EQ(frames[0]["event"], 1);
      EXPECT_EQ(frames[1]["event"], 100);
      EXPECT_EQ(frames[2]["event"], 102);
      const Json& request = frames[1]["payload"];
      EXPECT_EQ(request["action"], 3);
      EXPECT_EQ(request["speaker_info"]["random_order"], false);
      // The podcast request names the same voice for both speaker slots and sends the whole text
      // as one line by that voice.
      EXPECT_EQ(request["speaker_info"]["speakers"], Json::array({c.voice, c.voice}));
      EXPECT_EQ(request["nlp_texts"],
                Json::array({Json{{"speaker", c.voice}, {"text", c.spoken}}}));
      // The podcast route carries speech_rate 0, while the streaming route below sends no
      // speech_rate at all.
      EXPECT_EQ(request["audio_config"]["speech_rate"], 0);
      EXPECT_EQ(request["use_head_music"], false);
      EXPECT_EQ(request["use_tail_music"], false);
    } else {
      EXPECT_EQ(connections[0]["headers"]["x-api-resource-id"], "seed-tts-2.0");
      ASSERT_EQ(payloads.size(), 1u);
      const Json& params = payloads[0]["req_params"];
      EXPECT_EQ(params["speaker"], c.voice);
      EXPECT_EQ(params["text"], c.spoken);
      EXPECT_EQ(params["audio_params"],
                (Json{{"format", "mp3"}, {"sample_rate", 24000}, {"enable_timestamp", false}}));
      EXPECT_FALSE(params.contains("model"));
      EXPECT_EQ(json_file::parse(params["additions"].get<std::string>()).value_or(nullptr),
                (Json{{"disable_markdown_filter", false}}));
    }
  }
}

TEST_F(VoicePreviewAgainstCloudSim, AnExistingSampleIsKeptUnlessItIsEmptyOrOverwritten) {
  struct Case {
    const char* name;
    std::optional<std::string> before; // nothing: no file
    bool overwrite;
    bool service_called;
  };
  // A file counts as present only if it is non-empty. An empty one is made again, as is a missing
  // one, and overwrite forces a new sample.
  const std::vector<Case> cases = {
      {"a non-empty sample is kept", "old sample", false, false},
      {"an empty file is made again", "", false, true},
      {"overwrite makes it again", "old sample", true, true},
      {"a missing file is made", std::nullopt, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_->reset();
    // Each case writes into its own file named after the case, so an earlier case's sample cannot
    // be mistaken for this one's.
    const fs::path dest = dir_.path() / "kept" / (std::string(c.name) + ".mp3");
    if (c.before) testing::write_file(dest, *c.before);
    ASSERT_EQ(attempt(kStreamingVoice, dest, {.overwrite = c.overwrite}), nullptr);
    EXPECT_EQ(sim_->requests().size(), c.service_called ? 1u : 0u);
    const std::string now = files::read_text(dest).value_or("");
    if (c.service_called)
      EXPECT_GT(decoded_seconds(dest), 0.3);
    else
      EXPECT_EQ(now, *c.before);
  }
}

TEST_F(VoicePreviewAgainstCloudSim, RefusedBeforeTheServiceWithoutVoiceOrKeys) {
  const fs::path dest = dir_.path() / "refused" / "sample.mp3";
  std::exception_ptr failure;
  {
    // The access key is set to empty rather than unset. reload_runtime_config makes the change
    // visible, and reloading again after the scope ends restores the keys for the later cases.
    ScopedEnv no_keys{{"VOLC_TTS_ACCESS_KEY", ""}};
    config::reload_runtime_config();
    failure = attempt(kPodcastVoice, dest);
  }
  config::reload_runtime_config();
  {
    ASSERT_NE(failure, nullptr);
    try {
      std::rethrow_exception(failure);
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(),
                   "未配置 VOLC_TTS_APP_KEY / VOLC_TTS_ACCESS_KEY，无法生成音色试听。请先在 .env "
                   "中填好「豆包 TTS APP Key / Access Key」。");
    }
  }
  // A blank voice is refused after trimming, with a message of its own, before any key or service
  // check could matter.
  const auto blank = attempt("   ", dest);
  ASSERT_NE(blank, nullptr);
  try {
    std::rethrow_exception(blank);
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "voice_type 不能为空");
  }
  EXPECT_TRUE(sim_->requests().empty());
  // Neither refusal created the destination file.
  EXPECT_FALSE(fs::exists(dest));
}

// One attempt each: a failure leaves no file and is reported once, as the business error the
// service's words stand for or with the route's own prefix.
TEST_F(VoicePreviewAgainstCloudSim, FailuresEndTheSampleWithoutAFile) {
  struct Case {
    const char* name;
    std::string voice;
    std::string text; // empty: the default text
    std::optional<Json> fault;
    std::string business_code; // empty: not a business error
    std::string message_start;
  };
  // The moderated texts have no injected fault; the test expects the service to answer them with
  // the content-filter business error after the single recorded connection.
  const std::vector<Case> cases = {
      {"moderated text on the streaming route", kStreamingVoice, "我们聊聊天安门事件。",
       std::nullopt, "content_filter", "播客文案触发了豆包内容安全审核（content filter）。"},
      {"moderated text on the podcast route", kPodcastVoice, "我们聊聊六四事件。", std::nullopt,
       "content_filter", "播客文案触发了豆包内容安全审核（content filter）。"},
      {"a failed session on the streaming route", kStreamingVoice, "",
       Json{{"service", "seedtts"},
            {"kind", "error_frame"},
            {"event", "session_failed"},
            {"message", "synthesis timeout"}},
       "", "豆包 TTS 试听失败: "},
      {"a lost stream on the streaming route", kStreamingVoice, "",
       Json{{"service", "seedtts"}, {"kind", "drop"}, {"after_chunks", 0}}, "",
       "豆包 TTS 试听失败: "},
      {"an error frame on the podcast route", kPodcastVoice, "",
       Json{{"service", "podcast"}, {"kind", "error_frame"}, {"message", "internal error"}}, "",
       "豆包播客试听失败: "},
      {"a failed round on the podcast route", kPodcastVoice, "",
       Json{{"service", "podcast"}, {"kind", "round_error"}, {"round", 0}}, "",
       "豆包播客试听失败: 豆包播客试听轮异常: {"},
      {"the podcast service refuses the handshake", kPodcastVoice, "",
       Json{{"service", "podcast"}, {"kind", "http_status"}, {"status", 503}}, "",
       "豆包播客试听失败: "},
  };
  // Every case must give exactly one connection and no file, whether the error is a business error
  // or a route failure.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_->reset();
    if (c.fault) sim_->add_fault(*c.fault);
    const fs::path dest = dir_.path() / "failed" / (std::string(c.name) + ".mp3");
    PreviewOptions options;
    if (!c.text.empty()) options.text = c.text;
    const auto failure = attempt(c.voice, dest, options);
    ASSERT_NE(failure, nullptr);
    try {
      std::rethrow_exception(failure);
    } catch (const PodcastBusinessError& e) {
      EXPECT_EQ(e.code(), c.business_code);
      EXPECT_THAT(e.what(), StartsWith(c.message_start));
    } catch (const Error& e) {
      EXPECT_TRUE(c.business_code.empty()) << e.what();
      EXPECT_THAT(e.what(), StartsWith(c.message_start));
      EXPECT_NE(e.kind(), ErrorKind::business);
    }
    EXPECT_EQ(sim_->requests().size(), 1u) << "no retries";
    EXPECT_FALSE(fs::exists(dest));
  }
}

TEST_F(VoicePreviewAgainstCloudSim, TheCommandMakesWhatIsMissingAndSaysWhatFailed) {
  // The streaming voice's sample already exists with content "kept", so only the podcast voice
  // needs the service. "../escape" is passed as a voice to check it cannot write outside the
  // folder.
  const fs::path folder = dir_.path() / "tts-previews";
  testing::write_file(folder / (std::string(kStreamingVoice) + ".mp3"), "kept");
  Captured out;
  int status = -1;
  out = capture_output([&] {
    // The first argument is the output folder and the rest are voices.
    status = voice_samples_main({folder.string(), kPodcastVoice, kStreamingVoice, "../escape"});
  });
  // Exit status 1 because one voice failed, even though the other two were made or kept.
  EXPECT_EQ(status, 1) << out.out << out.err;
  EXPECT_GT(decoded_seconds(folder / (std::string(kPodcastVoice) + ".mp3")), 0.3);
  EXPECT_EQ(files::read_text(folder / (std::string(kStreamingVoice) + ".mp3")), "kept");
  EXPECT_EQ(sim_->requests().size(), 1u);
  EXPECT_THAT(out.err, HasSubstr("../escape"));
  // No file may appear outside the folder, even though the voice name points one level up.
  EXPECT_FALSE(fs::exists(dir_.path() / "escape.mp3"));
  EXPECT_THAT(out.out, HasSubstr("新生成 1 个，已有 1 个，失败 1 个"));
}

TEST_F(VoicePreviewAgainstCloudSim, TheCommandWithoutKeysMakesNothingAndSucceeds) {
  const fs::path folder = dir_.path() / "no-keys";
  Captured out;
  int status = -1;
  {
    // Here the app key is unset, unlike the empty access key in the earlier refusal test. The
    // command reports the missing keys and still exits 0.
    ScopedEnv no_keys{{"VOLC_TTS_APP_KEY", std::nullopt}};
    config::reload_runtime_config();
    out = capture_output([&] { status = voice_samples_main({folder.string()}); });
  }
  config::reload_runtime_config();
  EXPECT_EQ(status, 0);
  EXPECT_THAT(out.out, HasSubstr("未配置 VOLC_TTS_APP_KEY / VOLC_TTS_ACCESS_KEY"));
  // The folder may be created but must stay empty.
  EXPECT_FALSE(fs::exists(folder) && !fs::is_empty(folder));
  EXPECT_TRUE(sim_->requests().empty());
}

} // namespace
} // namespace tellvane::speech
