#include "articles/article_conversion.h"
#include "articles/video_topic.h"
#include "authoring/simulated_services.h"
#include "common/capture.h"
#include "storage/config.h"
#include "support/error.h"
#include "support/json_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tellvane::articles {
namespace {

using ::testing::HasSubstr;

constexpr const char* kChannel = "视频频道";
constexpr const char* kTopic = "面馆的房租";

Json text_reply(const std::string& content) {
  return Json{{"content", content}};
}

// The conversion through the real writer: one model turn without tools, the column's system
// prompt instead of the channel's, and the brief as the material.
class ConversionWithChat : public tellvane::testing::SimulatedServices {
protected:
  void SetUp() override {
    SimulatedServices::SetUp();
    settings_.clear();
    env_.set("VIDEO_MAKER_HOME", home_.path().string());
    tellvane::testing::make_channel(home_.path() / "模板文件", kChannel);
    sim_->export_variables(env_);
    env_.set("DEEPSEEK_API_KEY", "sk-test");
    config::load();
    topic_ = storage::topic_dir(kTopic, kChannel);
    testing::write_video_topic(topic_);
  }

  tellvane::testing::TempDir home_;
  tellvane::testing::IsolatedSettings settings_;
  tellvane::testing::ScopedEnv& env_ = settings_.env;
  fs::path topic_;
};

TEST_F(ConversionWithChat, OneTurnWithoutToolsUnderTheColumnPrompt) {
  testing::DraftSpec spec;
  spec.images = 3;
  chat_replies(Json::array({text_reply(testing::render_draft(spec))}));

  ConversionResult result;
  tellvane::testing::capture_output(
      [&] { result = run_video_to_article(kTopic, templates::get_template(kChannel)); });

  const auto requests = chat_requests();
  ASSERT_EQ(requests.size(), 1u); // no review pass, no repair of a passing draft
  const Json& body = requests[0]["body"];
  EXPECT_FALSE(body.contains("tools"));
  const std::string system = body["messages"][0]["content"];
  EXPECT_THAT(system, HasSubstr("视频素材整理为微信公众号文章 · 个人专栏版"));
  const std::string user = body["messages"].back()["content"];
  EXPECT_THAT(user, HasSubstr("## 本次转换上下文"));
  EXPECT_THAT(
      user,
      HasSubstr("## 原视频对话正文（已排除 Meta、自检、字幕和图片提示词）\n【男】老城区有家面馆"));
  EXPECT_EQ((*json_file::read(result.quality_report))["passed"], true);
  EXPECT_TRUE(fs::is_regular_file(result.html));
}

TEST_F(ConversionWithChat, ChatFailureEndsTheRunBeforeAnythingIsWritten) {
  env_.set("DEEPSEEK_API_KEY", "");
  config::reload_runtime_config();
  try {
    run_video_to_article(kTopic, templates::get_template(kChannel));
    FAIL() << "a run without chat key must fail";
  } catch (const Error& e) {
    EXPECT_THAT(e.what(), HasSubstr("未配置 DEEPSEEK_API_KEY"));
  }
  EXPECT_FALSE(fs::exists(topic_ / "图文"));
  EXPECT_FALSE(fs::exists(topic_ / "发布/图文"));
}

} // namespace
} // namespace tellvane::articles
