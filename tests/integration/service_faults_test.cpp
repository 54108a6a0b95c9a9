// The production against services that misbehave: connections dropped, requests refused with
// 429 and 5xx, answers that come slowly, speech frames and JSON that are broken, at each service
// a production talks to. Whatever happens, the run pays for at most four retries, never repeats
// a request the service refused on its merits, tells the creator in Chinese what to do when it
// stops, and keeps every product it already had; a fault that clears ends in the products.

#include "integration/pipeline_topic.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <iostream>
#include <map>
#include <regex>
#include <set>

namespace tellvane {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

const std::string kScript =
    testing::lighthouse_script("【男】今天我们聊一座海边的灯塔。\n"
                               "【女】它亮了一百年吗？\n",
                               testing::kLighthouseCovers + "1. 夜晚的灯塔\n");

// The services whose calls cost money, and so draw on the run's retry budget.
const std::set<std::string> kPaid = {"podcast", "seedtts", "asr", "ark_images"};

enum class Outcome {
  completes,          // the run rides out the fault and ends with its products
  completes_on_rerun, // the run stops with a message; started again, it ends with its products
  stops,              // the run ends early with a message for the creator
};

struct Case {
  std::string name;
  std::vector<Json> faults;
  std::vector<std::string> steps;
  Outcome outcome;
  std::vector<std::string> products = {}; // made by a run that completes
  std::string refused_service = {};       // a business error: this service is never asked twice
};

// Retries paid for, as the simulator saw them: a repeated request for the same work. A podcast
// is one session however often it reconnects; every other paid request names its work in its
// body.
int paid_retries(const Json& requests) {
  int retries = 0;
  std::map<std::string, std::set<std::string>> work;
  std::map<std::string, int> sent;
  for (const auto& r : requests) {
    const std::string service = r["service"];
    if (!kPaid.count(service)) continue;
    ++sent[service];
    work[service].insert(service == "podcast" ? std::string("session") : r["body"].dump());
  }
  for (const auto& [service, count] : sent)
    retries += count - static_cast<int>(work[service].size());
  return retries;
}

// The last lines a failed run printed: what the creator reads.
std::string closing_lines(const std::string& output) {
  const auto lines = text::split_lines(output);
  std::string out;
  for (std::size_t i = lines.size() > 4 ? lines.size() - 4 : 0; i < lines.size(); ++i)
    out += lines[i] + "\n";
  return out;
}

class ServiceFaults : public testing::PipelineTopic {
protected:
  void SetUp() override {
    prepare(kScript, {{"VOLC_TTS_APP_KEY", "demo-app"},
                      {"VOLC_TTS_ACCESS_KEY", "demo-access"},
                      {"VOLC_TTS_ACTION", "3"},
                      {"VOLC_TTS_RANDOM_ORDER", "false"},
                      {"DEEPSEEK_API_KEY", "sk-test"},
                      {"TAVILY_API_KEY", "tvly-test"},
                      {"ARK_API_KEY", "ark-integration-key"},
                      {"IMAGE_PROVIDER", "ark"},
                      {"COVER_DURATION", "2"}});
    testing::write_file(topic_dir() / "brief.md", "海边灯塔亮了一百零三年。");
  }

  // The chat model's part of a script generation: one web search, the script, a passed review.
  void script_the_writer() {
    http::Request request;
    request.method = "POST";
    request.url = sim_.base_url() + "/_sim/chat/script";
    request.body =
        Json{{"replies",
              Json::array(
                  {Json{{"tool_calls",
                         Json::array({Json{{"name", "web_search"},
                                           {"arguments", Json{{"query", "灯塔 守塔人"}}}}})}},
                   Json{{"content", "好的。\n" + kScript}},
                   Json{{"content", R"({"changed": false, "issues": [], "content_md": ""})"}}})}}
            .dump();
    ASSERT_EQ(http::perform(request).status, 200);
  }

  // Every file of the topic folder with its content.
  std::map<std::string, std::string> products() const {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(topic_dir()))
      if (entry.is_regular_file())
        out[fs::relative(entry.path(), topic_dir()).string()] =
            files::read_text(entry.path()).value_or("");
    return out;
  }

  // Runs the steps once under the case's faults and checks what the services saw and what the
  // creator read; true when the run ended well.
  bool run_once(const Case& c, const std::vector<Json>& faults) {
    sim_.reset();
    if (std::find(c.steps.begin(), c.steps.end(), "content") != c.steps.end()) script_the_writer();
    for (const auto& fault : faults) {
      sim_.add_fault(fault);
      ++faults_injected_;
    }
    const auto run = run_steps(c.steps);
    const auto requests = sim_.requests();

    // The budget holds, as the services saw it and as the run counted it.
    EXPECT_LE(paid_retries(requests), 4) << run.output;
    const std::regex retry_line(R"(全局付费重试 (\d+)/4)");
    for (auto it = std::sregex_iterator(run.output.begin(), run.output.end(), retry_line);
         it != std::sregex_iterator(); ++it)
      EXPECT_LE(std::stoi((*it)[1]), 4);

    if (!c.refused_service.empty() && !faults.empty()) {
      std::set<std::string> asked;
      for (const auto& r : sim_.requests_of(c.refused_service))
        EXPECT_TRUE(
            asked.insert(r["transport"] == "websocket" ? "session" : r["body"].dump()).second)
            << c.refused_service << " was asked again after refusing\n"
            << run.output;
    }
    if (run.status != 0) {
      const std::string closing = closing_lines(run.output);
      EXPECT_TRUE(std::regex_search(closing, std::regex("请|重试|稍后|建议"))) << closing;
      for (const char* raw : {"std::", "what()", "exception", "terminate", "Traceback", "nlohmann",
                              "boost", "beast", "parse error", "syntax error", "[json."})
        EXPECT_THAT(closing, ::testing::Not(HasSubstr(raw))) << closing;
    }
    return run.status == 0;
  }

  void run_case(const Case& c) {
    SCOPED_TRACE(c.name);
    const auto kept = products();
    const bool ended_well = run_once(c, c.faults);
    bool lost = false;
    const auto now = products();
    for (const auto& [file, content] : kept) {
      const bool intact = now.count(file) && now.at(file) == content;
      EXPECT_TRUE(intact) << file << " was lost or changed";
      lost = lost || !intact;
    }
    switch (c.outcome) {
    case Outcome::completes:
      EXPECT_TRUE(ended_well);
      break;
    case Outcome::completes_on_rerun:
      EXPECT_FALSE(ended_well);
      EXPECT_TRUE(run_once(c, {})) << "the run started again after the fault did not finish";
      break;
    case Outcome::stops:
      EXPECT_FALSE(ended_well);
      break;
    }
    for (const auto& product : c.products) {
      EXPECT_TRUE(fs::exists(topic_dir() / product)) << product;
      lost = lost || !fs::exists(topic_dir() / product);
    }
    if (lost) ++runs_that_lost_work_;
  }

  static void TearDownTestSuite() {
    std::cout << "[service faults] faults injected: " << faults_injected_
              << ", runs that lost work: " << runs_that_lost_work_ << "\n";
  }

  static inline int faults_injected_ = 0;
  static inline int runs_that_lost_work_ = 0;
};

Json fault(const std::string& service, const std::string& kind, Json params = Json::object()) {
  params["service"] = service;
  params["kind"] = kind;
  return params;
}

const std::vector<std::string> kScriptProducts = {"content.md", "references.json"};
const std::vector<std::string> kAudioProducts = {"audio/podcast.mp3"};
const std::vector<std::string> kImageProducts = {"images/s_00.png", "发布/16比9横屏封面.png"};

// The chat model is called without automatic retries: a failed call stops the script with a
// message, and the creator starts it again. A search that fails falls back or goes on without
// references; it never stops the script.
TEST_F(ServiceFaults, TheScriptWriterThroughFaultsOfTheChatAndTheSearch) {
  const std::vector<std::string> steps = {"content"};
  const Case cases[] = {
      {"chat dropped",
       {fault("chat", "drop")},
       steps,
       Outcome::completes_on_rerun,
       kScriptProducts},
      {"chat 429",
       {fault("chat", "http_status", {{"status", 429}})},
       steps,
       Outcome::completes_on_rerun,
       kScriptProducts},
      {"chat 503",
       {fault("chat", "http_status", {{"status", 503}})},
       steps,
       Outcome::completes_on_rerun,
       kScriptProducts},
      {"chat cut-short JSON",
       {fault("chat", "bad_json")},
       steps,
       Outcome::completes_on_rerun,
       kScriptProducts},
      {"chat slow",
       {fault("chat", "slow", {{"delay_ms", 1500}, {"times", 2}})},
       steps,
       Outcome::completes,
       kScriptProducts},
      {"chat refuses the key",
       {fault("chat", "http_status", {{"status", 401}})},
       steps,
       Outcome::stops,
       {},
       "chat"},
      {"search dropped", {fault("tavily", "drop")}, steps, Outcome::completes, kScriptProducts},
      {"search 429",
       {fault("tavily", "http_status", {{"status", 429}})},
       steps,
       Outcome::completes,
       kScriptProducts},
      {"search 502",
       {fault("tavily", "http_status", {{"status", 502}})},
       steps,
       Outcome::completes,
       kScriptProducts},
      {"search slow",
       {fault("tavily", "slow", {{"delay_ms", 1500}})},
       steps,
       Outcome::completes,
       kScriptProducts},
      {"search cut-short JSON",
       {fault("tavily", "bad_json")},
       steps,
       Outcome::completes,
       kScriptProducts},
  };
  for (const auto& c : cases) {
    for (const char* written : {"content.md", "references.json", "content_review.json"})
      fs::remove(topic_dir() / written);
    run_case(c);
  }
}

TEST_F(ServiceFaults, ThePodcastThroughFaultsOfTheSpeechService) {
  const std::vector<std::string> steps = {"audio"};
  const Case cases[] = {
      {"dropped mid-round",
       {fault("podcast", "drop", {{"round", 1}, {"after_chunks", 1}})},
       steps,
       Outcome::completes,
       kAudioProducts},
      {"handshake 429",
       {fault("podcast", "http_status", {{"status", 429}})},
       steps,
       Outcome::completes,
       kAudioProducts},
      {"handshake 503",
       {fault("podcast", "http_status", {{"status", 503}})},
       steps,
       Outcome::completes,
       kAudioProducts},
      {"slow frames",
       {fault("podcast", "slow", {{"delay_ms", 20}})},
       steps,
       Outcome::completes,
       kAudioProducts},
      // A frame that cannot be decoded is a protocol failure, not a hiccup: no retry.
      {"malformed frame",
       {fault("podcast", "bad_frame")},
       steps,
       Outcome::completes_on_rerun,
       kAudioProducts},
      {"dropped on every attempt",
       {fault("podcast", "drop", {{"after_frames", 3}, {"times", 3}})},
       steps,
       Outcome::completes_on_rerun,
       kAudioProducts},
      {"refused on its merits",
       {fault("podcast", "error_frame",
              {{"code", 45000292}, {"message", "quota exceeded: concurrency"}})},
       steps,
       Outcome::stops,
       {},
       "podcast"},
  };
  for (const auto& c : cases) {
    fs::remove_all(topic_dir() / "audio");
    run_case(c);
  }
}

TEST_F(ServiceFaults, SubtitlesAndImagesThroughFaultsOfRecognitionAndTheImageService) {
  ASSERT_EQ(run_steps({"audio"}).status, 0);
  const std::vector<std::string> subtitles = {"subtitles"};
  const std::vector<std::string> images = {"images", "covers"};
  const std::vector<std::string> srt = {"audio/subtitles.srt"};
  const Case cases[] = {
      {"recognition dropped", {fault("asr", "drop")}, subtitles, Outcome::completes, srt},
      {"recognition 429",
       {fault("asr", "http_status", {{"status", 429}})},
       subtitles,
       Outcome::completes,
       srt},
      {"recognition 500",
       {fault("asr", "http_status", {{"status", 500}})},
       subtitles,
       Outcome::completes,
       srt},
      {"recognition slow",
       {fault("asr", "slow", {{"delay_ms", 1500}})},
       subtitles,
       Outcome::completes,
       srt},
      {"recognition cut-short JSON",
       {fault("asr", "bad_json")},
       subtitles,
       Outcome::completes,
       srt},
      // Ark is called without automatic retries: a failed scene stops the run before the video.
      {"image dropped",
       {fault("ark_images", "drop")},
       images,
       Outcome::completes_on_rerun,
       kImageProducts},
      {"image 429",
       {fault("ark_images", "http_status", {{"status", 429}})},
       images,
       Outcome::completes_on_rerun,
       kImageProducts},
      {"image 503",
       {fault("ark_images", "http_status", {{"status", 503}})},
       images,
       Outcome::completes_on_rerun,
       kImageProducts},
      {"image cut-short JSON",
       {fault("ark_images", "bad_json")},
       images,
       Outcome::completes_on_rerun,
       kImageProducts},
      {"image slow",
       {fault("ark_images", "slow", {{"delay_ms", 1500}})},
       images,
       Outcome::completes,
       kImageProducts},
      {"image refused on its merits",
       {fault("ark_images", "http_status", {{"status", 400}, {"body", "InvalidParameter: size"}})},
       images,
       Outcome::completes_on_rerun,
       kImageProducts,
       "ark_images"},
  };
  for (const auto& c : cases) {
    fs::remove(topic_dir() / "audio/subtitles.srt");
    fs::remove_all(topic_dir() / "images");
    fs::remove_all(topic_dir() / "发布");
    run_case(c);
  }
}

// Recognition that keeps failing after the podcast needed retries: the fifth paid retry stops
// the run instead of paying on.
TEST_F(ServiceFaults, TheRetryBudgetStopsARunThatKeepsFailing) {
  run_case({"podcast and recognition keep failing",
            {fault("podcast", "drop", {{"after_frames", 3}, {"times", 2}}),
             fault("asr", "drop", {{"times", 30}})},
            {"audio", "subtitles"},
            Outcome::stops,
            kAudioProducts});
}

// One production from the material to the video, with a fault at every service on the way that
// the production rides out.
TEST_F(ServiceFaults, AFullProductionThroughAFaultAtEveryService) {
  fs::remove(topic_dir() / "content.md");
  run_case({"a fault at every service",
            {fault("chat", "slow", {{"delay_ms", 1000}}), fault("tavily", "drop"),
             fault("podcast", "drop", {{"round", 0}, {"after_chunks", 1}}),
             fault("asr", "http_status", {{"status", 503}}),
             fault("ark_images", "slow", {{"delay_ms", 1000}})},
            {"content", "full"},
            Outcome::completes,
            {"content.md", "audio/podcast.mp3", "audio/subtitles.srt", "images/s_00.png",
             "发布/一座灯塔和它的守望者 #灯塔 #人物故事 #历史 #知识分享 #双人播客.mp4"}});
}

} // namespace
} // namespace tellvane
