#include "articles/article_conversion.h"
#include "articles/article_drafts.h"
#include "articles/video_topic.h"
#include "common/capture.h"
#include "common/temp_dir.h"
#include "storage/config.h"
#include "storage/topic_folders.h"
#include "support/codec.h"
#include "support/environment.h"
#include "support/error.h"
#include "support/json_file.h"
#include "support/text.h"

#include <chrono>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tellvane::articles {
namespace {

using tellvane::testing::read_file;
using tellvane::testing::TempDir;
using tellvane::testing::write_file;
using testing::clean_paragraphs;
using testing::DraftSpec;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::png_bytes;
using testing::render_draft;
using testing::source_script;

constexpr const char* kChannel = "视频频道";
constexpr const char* kTopic = "面馆的房租";

std::vector<fs::path> scene_paths(int count) {
  std::vector<fs::path> out;
  for (int i = 1; i <= count; ++i)
    out.push_back(fs::path("images") / storage::scene_image_name(i));
  return out;
}

std::vector<std::string> file_names(const std::vector<ArticleImageAsset>& assets) {
  std::vector<std::string> out;
  for (const auto& a : assets)
    out.push_back(a.path.filename().string());
  return out;
}

TEST(ArticleImageSelection, SpreadsEvenlyOverTheScenes) {
  const std::vector<std::tuple<int, int, std::vector<std::string>>> cases = {
      {10, 3, {"s_01.png", "s_05.png", "s_10.png"}}, // positions 0, round(4.5) = 4, 9
      {2, 3, {"s_01.png", "s_02.png"}},
      {4, 3, {"s_01.png", "s_03.png", "s_04.png"}}, // round(1.5) = 2
      {5, 3, {"s_01.png", "s_03.png", "s_05.png"}},
      {7, 1, {"s_01.png"}},
      {3, 0, {"s_01.png"}}, // a limit below 1 still gives one picture
      {0, 3, {}},
  };
  for (const auto& [scenes, limit, expected] : cases) {
    SCOPED_TRACE(std::to_string(scenes) + " scenes, limit " + std::to_string(limit));
    const auto assets = select_article_images(scene_paths(scenes), {}, limit);
    EXPECT_EQ(file_names(assets), expected);
    for (std::size_t i = 0; i < assets.size(); ++i)
      EXPECT_EQ(assets[i].article_index, static_cast<int>(i) + 1);
  }
}

TEST(ArticleImageSelection, SourceIndexAndPromptFollowTheFileNumber) {
  const auto assets = select_article_images({"images/S_07.PNG", "images/cover-b.png"},
                                            {"一", "二", "三", "四", "五", "六", "七"}, 3);
  ASSERT_EQ(assets.size(), 2u);
  EXPECT_EQ(assets[0].source_index, 7);
  EXPECT_EQ(assets[0].prompt, "七");
  EXPECT_EQ(assets[1].source_index, 2); // no number in the name: its position + 1
  EXPECT_EQ(assets[1].prompt, "二");
  EXPECT_EQ(assets[0].to_json(), (Json{{"article_index", 1},
                                       {"source_index", 7},
                                       {"source_file", "S_07.PNG"},
                                       {"prompt", "七"}}));
}

TEST(ArticleLengthTier, DeepFromTwoThousandTwoHundredDialogueCharacters) {
  std::string dialogue = "【男】";
  for (int i = 0; i < 2199 - 3; ++i)
    dialogue += "字";
  EXPECT_EQ(plain_length(dialogue), 2199); // the speaker tag counts, its brackets are not square
  EXPECT_EQ(length_profile_for_dialogue(dialogue).key, "standard");
  EXPECT_EQ(length_profile_for_dialogue(dialogue + "字").key, "deep");
  // Square-bracketed asides do not count toward the tier.
  EXPECT_EQ(length_profile_for_dialogue(dialogue + "[旁白]").key, "standard");
}

struct CardCase {
  std::string name;
  std::optional<std::string> file; // nothing: no file
  std::string text;
  std::size_t cards;
};

TEST(ArticleReferenceCards, DamagedOrEmptyReferencesKeepTheScriptAsTheBoundary) {
  const std::string long_title(200, 'x');
  const std::vector<CardCase> cases = {
      {"missing", std::nullopt, "未提供独立参考资料；严格以视频脚本为事实边界。", 0},
      {"not_json", "{oops", "参考资料读取失败；严格以视频脚本为事实边界。", 0},
      {"no_list", R"({"version": 1})", "参考资料格式不可识别；严格以视频脚本为事实边界。", 0},
      {"no_summaries", R"({"references": [{"title": "空"}, 3]})",
       "参考资料没有可用摘要；严格以视频脚本为事实边界。", 0},
      {"title_dedup_and_defaults",
       R"({"references": [{"title": " 同名 ", "content": "第一段\n\n  正文"}, {"title": "同名", "snippet": "又一次"}]})",
       "### 资料卡 1：同名\n- 来源：公开资料\n- 摘要：第一段 正文", 1},
      {"wrongly_typed_members_read_as_absent",
       R"({"references": [{"title": 7, "url": ["x"], "snippet": "摘要", "low_confidence": "yes"}]})",
       "### 资料卡 1：未命名资料\n- 来源：公开资料\n- 摘要：摘要", 1},
      {"long_title_cut",
       R"({"references": [{"title": ")" + long_title +
           R"(", "url": "https://a/1", "query": "q", "snippet": "s"}]})",
       "### 资料卡 1：" + std::string(179, 'x') +
           "…\n- 来源：公开资料\n- 链接：https://a/1\n- 原检索意图：q\n- 摘要：s",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.file) write_file(dir / "references.json", *c.file);
    const ReferenceCards cards = build_reference_cards(dir / "references.json");
    EXPECT_EQ(cards.text, c.text);
    EXPECT_EQ(cards.cards.size(), c.cards);
  }

  TempDir dir;
  Json many = Json::array();
  for (int i = 0; i < 15; ++i)
    many.push_back({{"url", "https://a/" + std::to_string(i)}, {"snippet", "摘要"}});
  write_file(dir / "references.json", Json{{"references", many}}.dump());
  const ReferenceCards cards = build_reference_cards(dir / "references.json");
  EXPECT_EQ(cards.cards.size(), 12u);
  EXPECT_THAT(cards.text, HasSubstr("### 资料卡 12："));
  EXPECT_THAT(cards.text, ::testing::Not(HasSubstr("资料卡 13")));
}

// A user home with one video channel and a finished video topic: script, three scene images,
// the opening image, and a previously published article when asked.
class ConversionTest : public ::testing::Test {
protected:
  void SetUp() override {
    for (auto key : config::SETTINGS_KEYS)
      environment::unset(std::string(key));
    tellvane::testing::make_channel(
        home_ / "模板文件", kChannel,
        R"({"release_tags": "#面馆 #小店", "brand_name": "街角账本", "default_disclaimer": "频道声明"})");
    environment::set("VIDEO_MAKER_HOME", home_.path().string());
    write_file(home_ / ".env", "DEEPSEEK_MODEL=deepseek-chat\n");
    config::load();
    channel_ = templates::get_template(kChannel);
    topic_ = storage::topic_dir(kTopic, kChannel);
    testing::write_video_topic(topic_);
  }

  // A writer that answers each request with the next scripted draft and keeps the briefs.
  DraftWriter scripted(std::vector<std::string> drafts) {
    return [this, drafts = std::move(drafts)](std::string_view, std::string_view brief,
                                              const authoring::ScriptOptions& options,
                                              const authoring::DraftOptions& draft) {
      briefs_.emplace_back(brief);
      EXPECT_FALSE(draft.allow_research);
      EXPECT_THAT(draft.system_prompt_override.value_or(""),
                  HasSubstr("视频素材整理为微信公众号文章 · 个人专栏版"));
      EXPECT_EQ(options.template_key.value_or(""), kChannel);
      const std::size_t i = std::min(briefs_.size(), drafts.size()) - 1;
      return drafts[i];
    };
  }

  static std::string clean_draft(std::string_view hook = "") {
    DraftSpec spec;
    spec.images = 3;
    if (!hook.empty()) spec.hook = std::string(hook);
    return render_draft(spec);
  }

  TempDir home_;
  templates::ContentTemplate channel_;
  fs::path topic_;
  std::vector<std::string> briefs_;
};

TEST_F(ConversionTest, ReadinessNamesWhatIsMissing) {
  EXPECT_TRUE(read_source_state(topic_).ready());

  fs::remove(topic_ / "images/s_02.png");
  fs::remove(topic_ / "images/s_03.png");
  fs::remove(topic_ / "images/s_00.png");
  EXPECT_THAT(read_source_state(topic_).missing,
              ElementsAre("分镜尚未完整：缺少 s_02.png、s_03.png", "请先生成 16:9 视频封面"));
  write_file(topic_ / "发布/16比9横屏封面.png", png_bytes());
  EXPECT_EQ(read_source_state(topic_).head_image, topic_ / "发布/16比9横屏封面.png");

  write_file(topic_ / "content.md", "# 标题\n\n## 对话脚本\n\n## 图片提示词\n### 场景图\n1. 一\n");
  EXPECT_THAT(read_source_state(topic_).missing, ElementsAre("视频脚本的对话内容为空"));
  write_file(topic_ / "content.md", "# 标题\n\n## 对话脚本\n【男】你好\n");
  EXPECT_THAT(read_source_state(topic_).missing, ElementsAre("视频脚本里没有可用的分镜"));
  fs::remove(topic_ / "content.md");
  EXPECT_EQ(read_source_state(topic_).missing.front(), "请先生成视频脚本");

  try {
    run_video_to_article(kTopic, channel_, {.write_draft = scripted({clean_draft()})});
    FAIL() << "a topic without script must not convert";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "请先生成视频脚本；视频脚本里没有可用的分镜");
  }
  EXPECT_TRUE(briefs_.empty());
}

TEST_F(ConversionTest, AuthorNotesAreTrimmedAndBounded) {
  EXPECT_EQ(read_author_notes(kTopic, kChannel), "");
  EXPECT_EQ(write_author_notes(kTopic, kChannel, "  我觉得房租是关键\n\n"), "我觉得房租是关键");
  EXPECT_EQ(read_file(topic_ / "图文/author-notes.md"), "我觉得房租是关键\n");
  EXPECT_EQ(read_author_notes(kTopic, kChannel), "我觉得房租是关键");

  EXPECT_EQ(write_author_notes(kTopic, kChannel, " \n\u3000 "), "");
  EXPECT_EQ(read_file(topic_ / "图文/author-notes.md"), "");
  EXPECT_EQ(author_notes_length(" \n\u3000 "), 0);
  EXPECT_EQ(author_notes_length("我 觉\n得"), 3);

  std::string longest(6000 * 3, '\0');
  longest.clear();
  for (int i = 0; i < 6000; ++i)
    longest += "字";
  EXPECT_EQ(write_author_notes(kTopic, kChannel, "  " + longest + "  "), longest);
  try {
    write_author_notes(kTopic, kChannel, longest + "字");
    FAIL() << "6001 characters must be refused";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::invalid);
    EXPECT_EQ(std::string(e.what()), "作者笔记不能超过 6000 个字符");
  }
  EXPECT_EQ(read_author_notes(kTopic, kChannel), longest); // the refused text changed nothing
}

TEST_F(ConversionTest, SourceHashFollowsImagesNotesAndSettings) {
  const std::string first = compute_source_hash(read_source_state(topic_));
  EXPECT_EQ(compute_source_hash(read_source_state(topic_)), first);
  EXPECT_EQ(first.size(), 64u);

  // Regenerated with identical bytes: only the modification time moves.
  const fs::path image = topic_ / "images/s_02.png";
  fs::last_write_time(image, fs::last_write_time(image) + std::chrono::seconds(5));
  const std::string touched = compute_source_hash(read_source_state(topic_));
  EXPECT_NE(touched, first);

  write_author_notes(kTopic, kChannel, "我觉得房租是关键");
  const std::string with_notes = compute_source_hash(read_source_state(topic_));
  EXPECT_NE(with_notes, touched);

  write_file(home_ / ".env", "DEEPSEEK_MODEL=deepseek-reasoner\n");
  config::load();
  EXPECT_NE(compute_source_hash(read_source_state(topic_)), with_notes);
}

TEST_F(ConversionTest, PassingDraftReplacesThePublishedArticle) {
  testing::publish_previous_article(topic_);
  write_file(topic_ / ".article-build-dead/content.md", "残留");
  write_file(topic_ / "references.json",
             R"({"version": 1, "references": [
                 {"source": "网页", "title": "老城区租金", "url": "https://a.example/1", "snippet": "租金上涨三成", "score": 0.8},
                 {"source": "网页", "title": "重复", "url": "https://a.example/1", "snippet": "重复的链接"},
                 {"title": "没有摘要", "url": "https://a.example/2"}]})");
  write_author_notes(kTopic, kChannel, "写给熟客看");

  ConversionResult result;
  const auto out = tellvane::testing::capture_output([&] {
    result = run_video_to_article(kTopic, channel_, {.write_draft = scripted({clean_draft()})});
  });

  ASSERT_EQ(briefs_.size(), 1u); // a passing first draft needs no repair
  const std::string& brief = briefs_[0];
  EXPECT_THAT(brief, HasSubstr("- 当前频道：街角账本\n"));
  EXPECT_THAT(brief, HasSubstr("- 必须沿用的免责声明：频道声明\n"));
  EXPECT_THAT(brief, HasSubstr("- [配图1] = s_01.png（原分镜 1）：清晨的面馆后厨\n"));
  EXPECT_THAT(brief, HasSubstr("- 原稿中心判断1：小店靠延长营业时间消化房租上涨，而不是靠涨价\n"));
  EXPECT_THAT(brief, HasSubstr("- 口径护栏1：晚市收入占比约三成\n"));
  EXPECT_THAT(brief, HasSubstr("### 资料卡 1：老城区租金\n- 来源：网页\n- "
                               "链接：https://a.example/1\n- 摘要：租金上涨三成"));
  EXPECT_THAT(brief, ::testing::Not(HasSubstr("资料卡 2")));
  EXPECT_THAT(brief, HasSubstr("## 作者笔记（角度与语气最高优先级）\n写给熟客看\n"));

  EXPECT_EQ(result.article_source, topic_ / "图文/content.md");
  EXPECT_EQ(result.html, topic_ / "发布/图文/article.html");
  EXPECT_NE(read_file(result.html), "<p>上一版</p>");
  EXPECT_THAT(read_file(result.html), HasSubstr("老城区一家面馆撑过房租上涨的那一年"));
  EXPECT_TRUE(fs::exists(topic_ / "发布/图文/article.md"));
  EXPECT_EQ(read_file(result.article_source), clean_draft());

  const Json report = *json_file::read(result.quality_report);
  EXPECT_EQ(report["passed"], true);
  EXPECT_EQ(report["automatic_rewrites"], 0);
  EXPECT_EQ(report["rendered_lead"], true);
  EXPECT_EQ(report["prompt_version"], PROMPT_VERSION);
  EXPECT_EQ(report["author_notes_length"], 5);
  EXPECT_EQ(report["generation"]["model"], "deepseek-chat");
  EXPECT_EQ(report["generation"]["fact_pack_references"], 1);
  EXPECT_FALSE(report.contains("lead_suppressed_reason"));

  const Json manifest = *json_file::read(topic_ / "图文/manifest.json");
  EXPECT_EQ(manifest["source_hash"], compute_source_hash(read_source_state(topic_)));
  EXPECT_EQ(manifest["head_image"], "images/s_00.png");
  EXPECT_EQ(manifest["image_count"], 3);
  EXPECT_EQ(manifest["images"][2]["source_file"], "s_03.png");
  EXPECT_EQ(manifest["source_content"], "../content.md");
  const Json refs = *json_file::read(topic_ / "图文/references.json");
  EXPECT_EQ(refs["version"], 2);
  EXPECT_EQ(refs["references"].size(), 1u);
  EXPECT_EQ(refs["references"][0]["score"], 0.8);

  // Nothing of the run is left beside the topic.
  for (const auto& e : fs::directory_iterator(topic_))
    EXPECT_FALSE(e.path().filename().string().starts_with(".article-")) << e.path();
  EXPECT_THAT(out.out, HasSubstr("  编辑质量检查：100 分 · 通过\n"));
  EXPECT_THAT(out.out, HasSubstr(std::string(60, '=') + "\n  一键转图文完成!\n"));

  const Json status = article_conversion_status(kTopic, kChannel);
  EXPECT_EQ(status["generated"], true);
  EXPECT_EQ(status["stale"], false);
  EXPECT_EQ(status["quality_score"], 100);
  EXPECT_EQ(status["article_html"], "发布/图文/article.html");

  const fs::path image = topic_ / "images/s_01.png";
  fs::last_write_time(image, fs::last_write_time(image) + std::chrono::seconds(5));
  EXPECT_EQ(article_conversion_status(kTopic, kChannel)["stale"], true);
}

// A manifest or report with members of the wrong type (edited by hand, written by an older
// version) reads them as absent: the status still answers.
TEST_F(ConversionTest, StatusReadsWronglyTypedMembersAsAbsent) {
  testing::publish_previous_article(topic_);
  write_file(topic_ / "图文/manifest.json",
             R"({"image_count": "三", "length_profile": {"key": 5}, "source_hash": 1})");
  write_file(topic_ / "图文/quality-report.json", R"({"prompt_version": 7, "score": 80})");
  Json status;
  ASSERT_NO_THROW(status = article_conversion_status(kTopic, kChannel));
  EXPECT_EQ(status["image_count"], 0);
  EXPECT_EQ(status["quality_current"], false);
  EXPECT_EQ(status["generated_source_hash"], nullptr);
}

TEST_F(ConversionTest, FailingDraftLeavesThePreviousArticleUntouched) {
  testing::publish_previous_article(topic_);
  const auto before = testing::snapshot(topic_);
  DraftSpec broken;
  broken.images = 2; // three pictures were offered
  broken.viewpoint = "";
  try {
    run_video_to_article(kTopic, channel_, {.write_draft = scripted({render_draft(broken)})});
    FAIL() << "a draft with structure errors must not be published";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "公众号图文初稿及 2 次自动返修后仍未通过结构硬校验："
                                     "Meta 缺少核心观点，无法核对是否保留原稿判断；"
                                     "配图占位为 [1, 2]，应严格为 [1, 2, 3]");
  }
  EXPECT_EQ(briefs_.size(), 3u);
  EXPECT_THAT(briefs_[1], HasSubstr("## 必须修复的质检问题\n- error: Meta 缺少核心观点"));
  EXPECT_THAT(briefs_[1],
              HasSubstr("- 占位符必须各出现一次并严格保持：[配图1] → [配图2] → [配图3]。"));
  EXPECT_THAT(briefs_[2], HasSubstr("## 第 2 次自动返修要求\n1. 上一次局部返修没有通过"));
  EXPECT_EQ(testing::snapshot(topic_), before);
}

TEST_F(ConversionTest, RepairThatBreaksImageOrderIsDiscarded) {
  DraftSpec preachy;
  preachy.images = 3;
  preachy.after = {"说白了，老板算账的方式很朴素，简单来说是让晚上的流水去补白天的房租缺口，这个办"
                   "法在老城区并不少见。"};
  const std::string first = render_draft(preachy);
  std::string reordered = clean_draft();
  reordered.replace(reordered.find("[配图1]"), 9, "[配图9]");
  reordered.replace(reordered.find("[配图2]"), 9, "[配图1]");
  reordered.replace(reordered.find("[配图9]"), 9, "[配图2]");

  ConversionResult result;
  const auto out = tellvane::testing::capture_output([&] {
    result = run_video_to_article(kTopic, channel_,
                                  {.write_draft = scripted({first, reordered, clean_draft()})});
  });

  ASSERT_EQ(briefs_.size(), 3u);
  // The second repair starts again from the first draft, not from the rejected one.
  EXPECT_THAT(briefs_[2], HasSubstr("## 上一版草稿\n" + text::strip(first) +
                                    "\n\n## 必须修复的质检问题\n"
                                    "- warning: 讲义动作和伪口语偏多"));
  const Json report = *json_file::read(result.quality_report);
  EXPECT_EQ(report["automatic_rewrites"], 2);
  EXPECT_EQ(report["image_structure_guard_rejections"],
            (Json::array({{{"attempt", 1},
                           {"reason", "配图占位为 [2, 1, 3]，应严格为 [1, 2, 3]"},
                           {"fallback", "保留上一版配图结构正确的完整稿件"}}})));
  EXPECT_EQ(report["passed"], true);
  EXPECT_THAT(out.out, HasSubstr("  第 0 版存在 1 个结构或编辑问题，进行第 1 次自动返修 ...\n"));
  EXPECT_THAT(out.out, HasSubstr("  第 1 次返修破坏了配图顺序，已自动回退到上一版；"));
}

TEST_F(ConversionTest, RepeatedHookHidesTheLead) {
  const std::string opening = clean_paragraphs()[0].substr(0, clean_paragraphs()[0].find("。"));
  const auto result =
      run_video_to_article(kTopic, channel_, {.write_draft = scripted({clean_draft(opening)})});
  ASSERT_EQ(briefs_.size(), 3u); // the hook stayed repeated through both repairs
  const Json report = *json_file::read(result.quality_report);
  EXPECT_EQ(report["rendered_lead"], false);
  EXPECT_EQ(report["lead_suppressed_reason"], "Meta 钩子与正文开头重复，发布稿已自动隐藏导语");
  EXPECT_EQ(report["naturalness"]["hook_repeated"], false);
  EXPECT_EQ(report["score"], 100);
  EXPECT_EQ((*json_file::read(topic_ / "图文/manifest.json"))["rendered_lead"], false);
}

TEST_F(ConversionTest, FailureDuringLayoutKeepsThePreviousArticle) {
  testing::publish_previous_article(topic_);
  const auto before = testing::snapshot(topic_);
  const ArticleComposer half_then_fail = [](const ArticleInput& input) -> ArticleFiles {
    write_file(input.release_dir / "article.html", "<p>半成品</p>");
    throw Error(ErrorKind::internal, "排版中断");
  };
  EXPECT_THROW(
      run_video_to_article(kTopic, channel_,
                           {.write_draft = scripted({clean_draft()}), .lay_out = half_then_fail}),
      Error);
  EXPECT_EQ(testing::snapshot(topic_), before);
  for (const auto& e : fs::directory_iterator(topic_))
    EXPECT_FALSE(e.path().filename().string().starts_with(".article-")) << e.path();
}

TEST_F(ConversionTest, BackupLeftByACrashIsRestoredNotDeleted) {
  // A run killed between the two renames: the previous article sits only in the backup.
  write_file(topic_ / ".article-release-backup/article.html", "<p>上一版</p>");
  const ArticleComposer fail = [](const ArticleInput&) -> ArticleFiles {
    throw Error(ErrorKind::internal, "排版中断");
  };
  EXPECT_THROW(run_video_to_article(kTopic, channel_,
                                    {.write_draft = scripted({clean_draft()}), .lay_out = fail}),
               Error);
  EXPECT_EQ(read_file(topic_ / "发布/图文/article.html"), "<p>上一版</p>");
  EXPECT_FALSE(fs::exists(topic_ / ".article-release-backup"));
}

TEST_F(ConversionTest, StatusReevaluatesAnOldReportWithoutRewritingIt) {
  const Json not_generated = article_conversion_status(kTopic, kChannel);
  EXPECT_EQ(not_generated["ready"], true);
  EXPECT_EQ(not_generated["generated"], false);
  EXPECT_EQ(not_generated["expected_image_count"], 3);
  EXPECT_EQ(not_generated["article_html"], nullptr);
  EXPECT_EQ(not_generated["source_hash"], compute_source_hash(read_source_state(topic_)));

  run_video_to_article(kTopic, channel_, {.write_draft = scripted({clean_draft()})});
  const fs::path report_path = topic_ / "图文/quality-report.json";
  Json old = *json_file::read(report_path);
  old["prompt_version"] = "video-to-wechat-v10";
  old["score"] = 42;
  json_file::write(report_path, old);
  const std::string stored = read_file(report_path);

  const Json status = article_conversion_status(kTopic, kChannel);
  EXPECT_EQ(status["quality_current"], false);
  EXPECT_EQ(status["quality_score"], 100);
  EXPECT_EQ(read_file(report_path), stored);

  write_file(report_path, "not json");
  EXPECT_EQ(article_conversion_status(kTopic, kChannel)["generated"], true);
}

TEST_F(ConversionTest, ArticleChannelsAreNotConverted) {
  tellvane::testing::make_channel(home_ / "模板文件", "图文频道",
                                  R"({"release_tags": "#t", "mode": "article"})");
  config::load();
  const Json status = article_conversion_status(kTopic, "图文频道");
  EXPECT_EQ(status, (Json{{"supported", false},
                          {"ready", false},
                          {"missing", {"图文模板无需执行视频转图文"}},
                          {"generated", false},
                          {"stale", false},
                          {"expected_image_count", 0}}));
  try {
    run_video_to_article(kTopic, templates::get_template("图文频道"));
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "图文模板无需执行一键转图文");
  }
}

} // namespace
} // namespace tellvane::articles
