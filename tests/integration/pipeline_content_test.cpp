// The pipeline's script step: a topic with only its material gets its script written by the chat
// model before anything else runs.

#include "integration/pipeline_topic.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tellvane {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Two dialogue lines and a single scene prompt; the exact text is compared with what the run
// saves.
const std::string kScript = testing::lighthouse_script("【男】今天我们聊一座海边的灯塔。\n"
                                                       "【女】它亮了一百年吗？\n",
                                                       "### 场景图\n1. 夜晚的灯塔\n");

class PipelineContent : public testing::PipelineTopic {
protected:
  void SetUp() override {
    prepare(kScript, {{"DEEPSEEK_API_KEY", "sk-test"}});
    // Removing the script leaves the topic with no script, so the content step has to write it.
    fs::remove(topic_dir() / "content.md");
  }
  // The chat replies are consumed in order: script first, then the review answer.
  void replies(const Json& list) {
    http::Request request;
    request.method = "POST";
    request.url = sim_.base_url() + "/_sim/chat/script";
    request.body = Json{{"replies", list}}.dump();
    ASSERT_EQ(http::perform(request).status, 200);
  }
};

TEST_F(PipelineContent, MaterialAloneBecomesTheScriptTheRunParses) {
  testing::write_file(topic_dir() / "brief.md", "海边灯塔亮了一百零三年。");
  // The leading `好的。` line before the script must be stripped when the script is saved.
  replies(
      Json::array({Json{{"content", "好的。\n" + kScript}},
                   Json{{"content", R"({"changed": false, "issues": [], "content_md": ""})"}}}));
  const auto run = run_steps({"content"});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_THAT(run.output, HasSubstr("[content] 生成 content.md ..."));
  EXPECT_THAT(run.output, HasSubstr("  标题: 灯塔守望者"));
  // The saved script equals `kScript` without its last character.
  EXPECT_EQ(files::read_text(topic_dir() / "content.md"), kScript.substr(0, kScript.size() - 1));
  EXPECT_TRUE(fs::exists(topic_dir() / "references.json"));
  const auto chat = sim_.requests_of("chat");
  // Two chat calls: one writing the script and one reviewing it.
  ASSERT_EQ(chat.size(), 2u);
  // Message 1 of the first call carries the material from `brief.md`.
  EXPECT_THAT(chat[0]["body"]["messages"][1]["content"].get<std::string>(),
              HasSubstr("海边灯塔亮了一百零三年。"));
}

// With neither material nor script, the run ends with status 1 before any chat request.
TEST_F(PipelineContent, WithoutMaterialTheRunSaysHowToGiveIt) {
  const auto run = run_steps({"content"});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.output, HasSubstr("请提供素材："));
  EXPECT_TRUE(sim_.requests_of("chat").empty());
}

} // namespace
} // namespace tellvane
