// A recording uploaded for the brief and recognised by the simulator's recorded-audio service:
// speech the simulator made coming back as the sentences it spoke, the formats taken, the empty
// and oversized uploads refused, the service's failures answered in its words, and the temporary
// copy of the recording gone afterwards in every case.

#include "common/temp_dir.h"
#include "speech/tts_preview.h"
#include "support/process.h"
#include "workbench/simulated_project_server.h"

#include <gmock/gmock.h>

namespace tellvane::workbench {
namespace {

namespace fs = std::filesystem;
using testing::FormPart;
using ::testing::HasSubstr;
using testing::read_file;
using ::testing::StartsWith;

const char* const FORMATS = ".aac / .amr / .m4a / .mp3 / .mp4 / .ogg / .opus / .pcm / .spx / .wav";

class TranscribeAudio : public testing::SimulatedProjectServer {
protected:
  static void SetUpTestSuite() {
    SimulatedProjectServer::SetUpTestSuite();
    audio_dir_ = new testing::TempDir();
    // Seven seconds of tone: audio the simulator never made, which it hears as two sentences.
    const auto made = run_capture({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                   "sine=frequency=300:duration=7", "-ar", "16000",
                                   (audio_dir_->path() / "take.wav").string()},
                                  std::chrono::seconds(60));
    ASSERT_EQ(made.exit_code, 0) << made.err;
  }
  static void TearDownTestSuite() {
    delete audio_dir_;
    audio_dir_ = nullptr;
    SimulatedProjectServer::TearDownTestSuite();
  }

  void SetUp() override {
    SimulatedProjectServer::SetUp();
    env_.set("VOLC_TTS_APP_KEY", "demo-app");
    env_.set("VOLC_TTS_ACCESS_KEY", "demo-access");
    // The workbench's temporary files land here, where the test can see that none is left.
    env_.set("TMPDIR", scratch_.path().string());
    config::reload_runtime_config();
  }

  static std::string recording() { return read_file(audio_dir_->path() / "take.wav"); }

  http::Response send(const std::vector<FormPart>& parts) {
    const std::string boundary = "----tellvane-audio-boundary";
    return call("POST", "/api/transcribe-audio", testing::multipart_body(parts, boundary),
                {{"Content-Type", "multipart/form-data; boundary=" + boundary}});
  }
  std::vector<std::string> left_in_scratch() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(scratch_.path()))
      names.push_back(entry.path().filename().string());
    return names;
  }

  static inline testing::TempDir* audio_dir_ = nullptr;
  testing::TempDir scratch_;
};

TEST_F(TranscribeAudio, ARecordingBecomesParagraphsOfText) {
  // The extension's letter case does not matter.
  auto response = send({FormPart{"file", recording(), "采访录音.WAV"}});
  ASSERT_EQ(response.status, 200) << response.body;
  EXPECT_EQ(json_of(response), (Json{{"text", "模拟识别第1句。\n模拟识别第2句。"}}));

  const auto requests = sim_->requests_of("asr");
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0]["body"]["audio"]["format"], "wav");
  EXPECT_TRUE(left_in_scratch().empty());
}

TEST_F(TranscribeAudio, SpokenSentencesComeBackThreeToAParagraph) {
  // A voice memo spoken by the simulated single-voice service: the recognition service knows
  // this audio and hears exactly what was said, so the layout is all that can differ.
  testing::TempDir memo_dir;
  const fs::path memo = memo_dir.path() / "备忘.mp3";
  speech::synthesize_to_file(
      "zh_female_vv_uranus_bigtts", memo,
      {.text = "今天去了海边。潮水退得很远！孩子们在捡贝壳。傍晚起风了，我们就回家了。",
       .overwrite = true});
  ASSERT_EQ(sim_->requests_of("seedtts").size(), 1u);
  // What synthesis leaves in the temporary folder is its own; the upload's copy must not stay.
  const auto before_upload = left_in_scratch();

  auto response = send({FormPart{"file", read_file(memo), "语音备忘.mp3"}});
  ASSERT_EQ(response.status, 200) << response.body;
  EXPECT_EQ(json_of(response), (Json{{"text", "今天去了海边。\n潮水退得很远！\n孩子们在捡贝壳。\n\n"
                                              "傍晚起风了，我们就回家了。"}}));

  const auto requests = sim_->requests_of("asr");
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0]["body"]["audio"]["format"], "mp3");
  EXPECT_EQ(requests[0]["recognised_from"], "remembered audio");
  EXPECT_EQ(left_in_scratch(), before_upload);
}

TEST_F(TranscribeAudio, UploadsThatAreNoRecording) {
  const struct {
    const char* name;
    std::vector<FormPart> parts;
    int status;
    std::string detail;
  } cases[] = {
      {"text_file",
       {FormPart{"file", "会议纪要", "notes.txt"}},
       400,
       std::string("不支持的音频格式.txt，请上传 ") + FORMATS},
      {"no_extension",
       {FormPart{"file", "RIFF", "recording"}},
       400,
       std::string("不支持的音频格式，请上传 ") + FORMATS},
      {"only_an_extension",
       {FormPart{"file", "RIFF", ".wav"}},
       400,
       std::string("不支持的音频格式，请上传 ") + FORMATS},
      {"empty", {FormPart{"file", "", "空.m4a"}}, 400, "上传的文件为空"},
      {"other_field_only", {FormPart{"files", "RIFF", "take.wav"}}, 422, ""},
  };
  for (const auto& c : cases) {
    auto response = send(c.parts);
    EXPECT_EQ(response.status, c.status) << c.name << ": " << response.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(detail_of(response), c.detail) << c.name;
    }
  }
  EXPECT_TRUE(sim_->requests_of("asr").empty());
  EXPECT_TRUE(left_in_scratch().empty());
}

TEST_F(TranscribeAudio, RecognitionFailuresAreAnsweredInTheirOwnWords) {
  // Bytes named like a recording that no decoder takes.
  auto undecodable = send({FormPart{"file", "这不是音频，只是文字。", "假的.wav"}});
  EXPECT_EQ(undecodable.status, 400) << undecodable.body;
  EXPECT_THAT(detail_of(undecodable).get<std::string>(), StartsWith("音频转文字失败"));
  EXPECT_TRUE(left_in_scratch().empty());

  env_.set("VOLC_TTS_APP_KEY", std::nullopt);
  config::reload_runtime_config();
  auto no_keys = send({FormPart{"file", recording(), "take.wav"}});
  EXPECT_EQ(no_keys.status, 400);
  EXPECT_THAT(detail_of(no_keys).get<std::string>(), StartsWith("缺少豆包录音文件识别密钥"));
  EXPECT_TRUE(left_in_scratch().empty());
}

TEST_F(TranscribeAudio, AnOversizedRecordingIsRefusedBeforeItIsRead) {
  const std::string answer =
      raw("POST /api/transcribe-audio HTTP/1.1",
          "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: 300000000\r\n",
          "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"long.mp3\"\r\n\r\n");
  EXPECT_EQ(status_of(answer), 400) << answer;
  EXPECT_THAT(answer, HasSubstr("音频文件过大（上限 256MB）"));
  EXPECT_TRUE(left_in_scratch().empty());
  // The server goes on answering.
  EXPECT_EQ(call("GET", "/api/ping").status, 200);
}

} // namespace
} // namespace tellvane::workbench
