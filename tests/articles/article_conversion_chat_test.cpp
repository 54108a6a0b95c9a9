#include "articles/article_conversion.h"
#include "articles/video_topic.h"
#include "authoring/simulated_services.h"
#include "common/capture.h"
#include "storage/config.h"
#include "support/error.h"
#include "support/json_file.h"
#include "support/text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <string>

namespace tellvane::articles {
namespace {

using tellvane::testing::read_file;
using tellvane::testing::write_file;
using ::testing::HasSubstr;
using ::testing::Not;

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

  static std::string user_message(const Json& request) {
    return request["body"]["messages"].back()["content"];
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

// The gate's findings travel back to the model: the second turn carries the first draft and what
// was wrong with it, and only the repaired draft is published.
TEST_F(ConversionWithChat, AFailingDraftIsRepairedThroughASecondTurn) {
  testing::publish_previous_article(topic_);
  testing::DraftSpec preachy;
  preachy.images = 3;
  preachy.after = {"说白了，老板算账的方式很朴素，简单来说是让晚上的流水去补白天的房租缺口，这个办"
                   "法在老城区并不少见。"};
  testing::DraftSpec clean;
  clean.images = 3;
  const std::string first = testing::render_draft(preachy);
  chat_replies(Json::array({text_reply(first), text_reply(testing::render_draft(clean))}));

  ConversionResult result;
  const auto out = tellvane::testing::capture_output(
      [&] { result = run_video_to_article(kTopic, templates::get_template(kChannel)); });

  const auto requests = chat_requests();
  ASSERT_EQ(requests.size(), 2u) << out.out;
  EXPECT_THAT(user_message(requests[0]), Not(HasSubstr("## 必须修复的质检问题")));
  const std::string repair = user_message(requests[1]);
  EXPECT_THAT(repair, HasSubstr("## 本次转换上下文")); // the whole brief again, not a follow-up
  EXPECT_THAT(repair, HasSubstr("## 上一版草稿\n" + text::strip(first) +
                                "\n\n## 必须修复的质检问题\n"
                                "- warning: 讲义动作和伪口语偏多，请删除提示读者如何阅读的口吻："
                                "说白了、简单来说\n\n## 配图结构锁（硬约束）\n"
                                "- 占位符必须各出现一次并严格保持：[配图1] → [配图2] → [配图3]。"));
  EXPECT_THAT(repair, HasSubstr("## 第 1 次自动返修要求\n"));
  EXPECT_THAT(std::string(requests[1]["body"]["messages"][0]["content"]),
              HasSubstr("视频素材整理为微信公众号文章 · 个人专栏版"));
  EXPECT_FALSE(requests[1]["body"].contains("tools"));

  const Json report = *json_file::read(result.quality_report);
  EXPECT_EQ(report["passed"], true);
  EXPECT_EQ(report["automatic_rewrites"], 1);
  // The writer trims the model's reply; the words are the repaired draft's.
  EXPECT_EQ(text::strip(read_file(topic_ / "图文/content.md")),
            text::strip(testing::render_draft(clean)));
  const std::string html = read_file(topic_ / "发布/图文/article.html");
  EXPECT_THAT(html, HasSubstr("老城区一家面馆撑过房租上涨的那一年"));
  EXPECT_THAT(html, Not(HasSubstr("说白了")));
  EXPECT_THAT(out.out, HasSubstr("  第 0 版存在 1 个结构或编辑问题，进行第 1 次自动返修 ...\n"));
}

// Three turns that all break the structure: the run says which rules the last draft broke and the
// previous article stays exactly as it was.
TEST_F(ConversionWithChat, DraftsThatNeverPassLeaveThePreviousArticle) {
  testing::publish_previous_article(topic_);
  const auto before = testing::snapshot(topic_);
  const Json status_before = article_conversion_status(kTopic, kChannel);
  testing::DraftSpec no_viewpoint;
  no_viewpoint.images = 3;
  no_viewpoint.viewpoint = "";
  testing::DraftSpec other_channel = no_viewpoint;
  other_channel.after = {"后来这家面馆被写进了单人图文的合集里，老板自己也留了一份打印稿。"};
  chat_replies(Json::array({text_reply(testing::render_draft(no_viewpoint)),
                            text_reply(testing::render_draft(no_viewpoint)),
                            text_reply(testing::render_draft(other_channel))}));

  std::string message;
  const auto out = tellvane::testing::capture_output([&] {
    try {
      run_video_to_article(kTopic, templates::get_template(kChannel));
    } catch (const Error& e) {
      message = e.what();
    }
  });

  EXPECT_EQ(chat_requests().size(), 3u); // the first draft and both repairs
  EXPECT_EQ(message, "公众号图文初稿及 2 次自动返修后仍未通过结构硬校验："
                     "Meta 缺少核心观点，无法核对是否保留原稿判断；出现跨频道固定文案：单人图文");
  EXPECT_THAT(user_message(chat_requests()[2]),
              HasSubstr("## 必须修复的质检问题\n- error: Meta 缺少核心观点"));
  EXPECT_THAT(out.out, HasSubstr("  编辑质量检查："));
  EXPECT_THAT(out.out, HasSubstr(" 分 · 建议人工复核\n"));
  EXPECT_EQ(testing::snapshot(topic_), before);
  EXPECT_EQ(article_conversion_status(kTopic, kChannel), status_before);
}

} // namespace
} // namespace tellvane::articles
