// The article run of an article channel in the pipeline child, against the simulator: material
// becomes a script, the script's body an illustrated page that publishing editors take whole.

#include "common/child.h"
#include "common/cloudsim.h"
#include "common/html_tags.h"
#include "common/temp_dir.h"
#include "support/codec.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/json.h"

#include <algorithm>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <set>

namespace tellvane {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kScript = "# 灯塔守望者\n\n"
                            "## Meta\n"
                            "- 推荐发布标题: 一座灯塔和它的守望者\n"
                            "- 封面副标题: 一百零三年从未熄灭\n"
                            "- 钩子: 一盏灯亮了一百零三年，守着它的人却从不说孤独。\n\n"
                            "## 正文\n"
                            "海边的灯塔建于1921年，\n"
                            "从来没有熄灭过。\n\n"
                            "[配图1]\n\n"
                            "### 守望者\n\n"
                            "守塔人每天清晨擦亮灯罩。\n\n"
                            "[配图2]\n\n"
                            "**海浪就是他的朋友。**\n\n"
                            "[配图3]\n\n"
                            "后来，灯塔成了博物馆。\n\n"
                            "## 图片提示词\n\n"
                            "### 横屏封面图\n"
                            "海边灯塔，夜色，标题「灯塔守望者」\n\n"
                            "### 场景图\n"
                            "1. 夜晚的灯塔\n"
                            "2. 守望者擦亮灯罩\n"
                            "3. 清晨的海面\n";

using Tag = testing::HtmlTag;

class PipelineArticle : public ::testing::Test {
protected:
  void SetUp() override {
    // The child finds its channels under the home folder, so the installed templates are copied in
    // recursively; `fs::copy` throws on failure, which fails the test in SetUp.
    fs::copy(fs::path(TELLVANE_SOURCE_ROOT) / "installer/模板文件", home_ / "模板文件",
             fs::copy_options::recursive);
    // Fixed settings come first: the chat key lets the content step run, and the image key and
    // provider route every picture to the `ark` image service.
    env_ = {{"VIDEO_MAKER_HOME", home_.path().string()},
            {"DEEPSEEK_API_KEY", "sk-test"},
            {"ARK_API_KEY", "ark-integration-key"},
            {"IMAGE_PROVIDER", "ark"}};
    // The simulator's own variables are appended last, so each child started with `env_` sends its
    // requests to the simulator.
    for (const auto& [name, value] : sim_.variables())
      env_.push_back({name, value});
  }
  // The folder the child writes for topic 灯塔 in channel 单人图文, matching the arguments `run_steps`
  // passes.
  fs::path topic_dir() const { return home_ / "产物/单人图文/灯塔"; }
  // The given steps follow `--steps` in the order given, and the child runs to its end before this
  // returns.
  testing::Finished run_steps(const std::vector<std::string>& steps) {
    std::vector<std::string> args{"--run-pipeline", "灯塔", "--template", "单人图文", "--steps"};
    args.insert(args.end(), steps.begin(), steps.end());
    return testing::run_to_end(args, env_);
  }
  // Queues the chat model's answers in the simulator, in the order they are consumed. An ASSERT
  // here ends only this helper, not the calling test.
  void chat_replies(const Json& list) {
    http::Request request;
    request.method = "POST";
    request.url = sim_.base_url() + "/_sim/chat/script";
    request.body = Json{{"replies", list}}.dump();
    ASSERT_EQ(http::perform(request).status, 200);
  }
  // A missing file reads as an empty string, so later `find` and `starts_with` checks fail instead
  // of throwing.
  std::string release_file(const std::string& name) const {
    return files::read_text(topic_dir() / "发布" / name).value_or("");
  }

  // Each test gets a fresh home folder.
  testing::TempDir home_;
  testing::CloudSim sim_;
  // Name and value pairs passed to every child run.
  std::vector<std::pair<std::string, std::string>> env_;
};

// Only `brief.md` exists, so the full run must first write `content.md` from that material before
// laying anything out.
TEST_F(PipelineArticle, MaterialBecomesASelfContainedIllustratedArticle) {
  testing::write_file(topic_dir() / "brief.md", "海边灯塔亮了一百零三年。");
  // The first reply is the script. The second is the review answer, which reports no change and so
  // keeps the script as written.
  chat_replies(
      Json::array({Json{{"content", kScript}},
                   Json{{"content", R"({"changed": false, "issues": [], "content_md": ""})"}}}));
  const auto run = run_steps({"full"});
  ASSERT_EQ(run.status, 0) << run.output;

  // `进度 4/4` counts the head image and the three illustrations, so the last of the four is 配图 3.
  for (const char* line :
       {"  图文故事馆 · 图文生产流水线", "  类型: 单人图文（图文）",
        "  步骤: images, covers, article", "[content] 生成 content.md ...", "  配图数量: 3 张",
        "[images] 阶段开始 · 生成正文配图 ...", "  共 3 张配图就绪", "[images] 阶段完成",
        "[covers] 阶段开始 · 生成头图（16:9）...", "  [covers] 进度 1/1 ✓ 头图.png 已就绪",
        "[covers] 阶段完成", "[article] 阶段开始 · 排版生成图文（HTML + Markdown）...",
        "[article] 进度 4/4 ✓ 配图 3", "[article] 阶段完成", "  全部完成!"})
    EXPECT_THAT(run.output, HasSubstr(line));
  EXPECT_THAT(run.output,
              HasSubstr("  图文 HTML:      " + (topic_dir() / "发布/article.html").string()));
  // The head image is kept both beside the article and in `images`. Scene images `s_0N.png` are
  // published as `插图0N.png`.
  for (const char* file : {"发布/头图.png", "发布/images/头图.png", "发布/images/插图01.png",
                           "发布/images/插图02.png", "发布/images/插图03.png"})
    EXPECT_TRUE(fs::exists(topic_dir() / file)) << file;

  // Each illustration is the scene image of its own number.
  const std::string html = release_file("article.html");
  // A missing scene file encodes `?`, which can never match real picture data.
  const std::string third =
      "data:image/png;base64," +
      codec::base64_encode(files::read_text(topic_dir() / "images/s_03.png").value_or("?"));
  EXPECT_LT(html.find("海浪就是他的朋友"), html.find(third));
  EXPECT_LT(html.find(third), html.find("后来，灯塔成了博物馆。"));

  // Editors keep inline styles only and fetch nothing: every element styles itself, every
  // picture is embedded.
  int images = 0;
  // Closing tags and the document-level tags carry no content, so only content elements must style
  // themselves.
  for (const Tag& tag : testing::html_tags(html)) {
    if (tag.name.starts_with("/") ||
        std::set<std::string>{"!DOCTYPE", "html", "head", "meta", "title"}.count(tag.name))
      continue;
    EXPECT_TRUE(tag.attributes.count("style")) << tag.name;
    EXPECT_FALSE(tag.attributes.count("class")) << tag.name;
    EXPECT_FALSE(tag.attributes.count("href")) << tag.name;
    if (tag.name == "img") {
      ++images;
      EXPECT_TRUE(tag.attributes.count("src") &&
                  tag.attributes.at("src").starts_with("data:image/png;base64,"));
    }
  }
  // Four pictures: the head image plus the three body illustrations.
  EXPECT_EQ(images, 4);
  EXPECT_THAT(html, Not(HasSubstr("<style")));
  EXPECT_THAT(html, Not(HasSubstr("http://")));
  EXPECT_THAT(html, Not(HasSubstr("https://")));

  // The hook leads; without a disclaimer of its own the article takes its channel's.
  const std::string markdown = release_file("article.md");
  // The title comes first, then the hook as a quote, then the head image. The two lines of the
  // first body paragraph are joined into one before `[配图1]` becomes the first illustration.
  EXPECT_TRUE(markdown.starts_with(
      "# 灯塔守望者\n\n> "
      "一盏灯亮了一百零三年，守着它的人却从不说孤独。\n\n![头图](images/头图.png)\n\n"
      "海边的灯塔建于1921年，从来没有熄灭过。\n\n![配图 1](images/插图01.png)\n\n"))
      << markdown;
  // The script has no disclaimer, so the channel's text is appended after a separator.
  EXPECT_TRUE(markdown.ends_with(
      "---\n\n本文内容基于公开资料整理，仅供参考，不构成任何投资、医疗或法律建议。\n"))
      << markdown;
  // Four requests: three scenes and one head image.
  EXPECT_EQ(sim_.requests_of("ark_images").size(), 4u);
}

// Writing `content.md` directly skips the chat model. The fault fails only the request whose
// prompt names scene 2.
TEST_F(PipelineArticle, AFailedIllustrationStillLaysOutTheArticle) {
  testing::write_file(topic_dir() / "content.md", kScript);
  sim_.add_fault({{"service", "ark_images"},
                  {"kind", "image_error"},
                  {"status", 400},
                  {"code", "InvalidParameter"},
                  {"prompt_contains", "守望者擦亮灯罩"}});
  const auto run = run_steps({"full"});
  // Unlike the video channel's images step, which ends with status 2 on a failed scene, the
  // article run still succeeds.
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_THAT(run.output,
              HasSubstr("  ⚠️  [images] 共 1 张配图生成失败（s_02.png），"
                        "图文仍会按现有配图排版，可在「成片」页对缺失项单独重做。"));
  EXPECT_THAT(run.output, HasSubstr("  共 2 张配图就绪"));

  // The third picture stays at its own placeholder instead of moving up into the hole.
  const std::string html = release_file("article.html");
  const std::string third =
      "data:image/png;base64," +
      codec::base64_encode(files::read_text(topic_dir() / "images/s_03.png").value_or("?"));
  EXPECT_LT(html.find("海浪就是他的朋友"), html.find(third));
  const auto tags = testing::html_tags(html);
  // The head image, illustration 1 and illustration 3 are laid out; scene 2 leaves no picture.
  EXPECT_EQ(std::count_if(tags.begin(), tags.end(), [](const Tag& t) { return t.name == "img"; }),
            3); // the head image, 1 and 3
  EXPECT_TRUE(fs::exists(topic_dir() / "发布/images/插图03.png"));
  // No published copy exists for the failed scene.
  EXPECT_FALSE(fs::exists(topic_dir() / "发布/images/插图02.png"));
}

// The marker file records `头图.png` as the creator's own upload, so the covers step must keep it
// rather than draw a new one.
TEST_F(PipelineArticle, AnUploadedHeadImageIsKeptAndLaidOut) {
  testing::write_file(topic_dir() / "content.md", kScript);
  testing::write_file(topic_dir() / "发布/头图.png", "USER-HEAD");
  testing::write_file(topic_dir() / "发布/.user_assets.json", R"({"头图.png": "user"})");
  // Only covers and article run, so no scene images are asked for, and the article is laid out
  // without them.
  const auto run = run_steps({"covers", "article"});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_THAT(run.output,
              HasSubstr("  复用用户上传的头图: " + (topic_dir() / "发布/头图.png").string()));
  EXPECT_TRUE(sim_.requests_of("ark_images").empty());
  // The uploaded bytes are embedded exactly as written.
  EXPECT_THAT(release_file("article.html"),
              HasSubstr("data:image/png;base64," + codec::base64_encode("USER-HEAD")));
}

// Erases from `## 正文` up to, but not including, `## 图片提示词`, leaving the Meta and prompt sections
// intact.
TEST_F(PipelineArticle, AScriptWithoutBodyEndsWithStatusOne) {
  std::string without_body = kScript;
  without_body.erase(without_body.find("## 正文"),
                     without_body.find("## 图片提示词") - without_body.find("## 正文"));
  testing::write_file(topic_dir() / "content.md", without_body);
  const auto run = run_steps({"images"});
  // Status 1 marks bad input, distinct from the status 2 a failed image gives in the images tests.
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_THAT(run.output, HasSubstr("正文为空：图文模式的 content.md 必须包含「## 正文」一节"));
  // The body is checked before any picture is requested, and no article is written.
  EXPECT_TRUE(sim_.requests_of("ark_images").empty());
  EXPECT_FALSE(fs::exists(topic_dir() / "发布/article.html"));
}

} // namespace
} // namespace tellvane
