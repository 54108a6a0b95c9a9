// The article conversion as the browser sees it: where a topic stands (not ready, ready,
// converted, out of date), whether a job holds the topic, and the author's notes with their limit.

#include "articles/article_conversion.h"
#include "articles/video_topic.h"
#include "common/capture.h"
#include "support/files.h"
#include "support/json_file.h"
#include "workbench/simulated_project_server.h"

#include <gmock/gmock.h>

namespace tellvane::workbench {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::write_file;

// Used both as the project's name and, through topic_dir, as the name of its topic folder.
constexpr const char* TOPIC = "面馆的房租";

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i)
    out += piece;
  return out;
}

class ArticleConversionRoutes : public testing::SimulatedProjectServer {
protected:
  void SetUp() override {
    SimulatedProjectServer::SetUp();
    // Every test starts with this one video project and its empty topic folder.
    id_ = make_project(TOPIC);
    root_ = topic_dir(TOPIC);
  }

  std::string base(std::int64_t id) const { return "/api/projects/" + std::to_string(id); }
  // Fails the calling test on any status other than 200, but still hands back the parsed body.
  Json status(std::int64_t id) {
    const auto response = call("GET", base(id) + "/article-conversion/status");
    EXPECT_EQ(response.status, 200) << response.body;
    return json_of(response);
  }
  http::Response save_notes(std::int64_t id, const Json& body) {
    return call("POST", base(id) + "/article-conversion/author-notes", json_file::dump(body, -1));
  }

  // The conversion itself, with the writer answering a draft that passes the gate: the article
  // lands where a pipeline run would put it.
  void convert() {
    articles::testing::DraftSpec spec;
    // Three images, matching the three scenes that the image_count and expected_image_count checks
    // expect.
    spec.images = 3;
    const std::string draft = articles::testing::render_draft(spec);
    // The writer callback ignores all of its inputs and always returns the same fixed draft; the
    // run's console output is captured so it stays out of the test log.
    testing::capture_output([&] {
      articles::run_video_to_article(
          TOPIC, templates::get_template(CHANNEL),
          {.write_draft = [&](std::string_view, std::string_view, const authoring::ScriptOptions&,
                              const authoring::DraftOptions&) { return draft; }});
    });
  }

  std::int64_t id_ = 0;
  fs::path root_;
};

TEST_F(ArticleConversionRoutes, ArticleChannelAnswersTheShortRecord) {
  const std::int64_t id = make_project("一篇图文", ARTICLE_CHANNEL);
  // Compared as a whole record, so any extra member such as a hash or notes would fail the test:
  // an article-channel project gets the short form.
  const Json answer = status(id);
  EXPECT_EQ(answer, (Json{{"supported", false},
                          {"ready", false},
                          {"missing", {"图文模板无需执行视频转图文"}},
                          {"generated", false},
                          {"stale", false},
                          {"expected_image_count", 0},
                          {"running", false}}));
}

TEST_F(ArticleConversionRoutes, WhatIsMissingIsListedInOrder) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> arrange;
    std::vector<std::string> missing;
  };
  // The missing reasons shrink as files arrive, for example: no script gives three reasons; a
  // script with only s_01.png gives the two that name s_02 and s_03; all three scenes leave only
  // the cover.
  const std::vector<Case> cases = {
      {"empty topic",
       [](const fs::path&) {},
       {"请先生成视频脚本", "视频脚本里没有可用的分镜", "请先生成 16:9 视频封面"}},
      {"script and first scene only",
       [](const fs::path& root) {
         // The source script defines three scenes, which is why the next reason lists exactly
         // s_02.png and s_03.png.
         write_file(root / "content.md", articles::testing::source_script());
         write_file(root / "images" / "s_01.png", articles::testing::png_bytes());
       },
       {"分镜尚未完整：缺少 s_02.png、s_03.png", "请先生成 16:9 视频封面"}},
      {"every scene but no cover",
       [](const fs::path& root) {
         // Scene 1 is already there from the previous case, so only scenes 2 and 3 are added.
         for (int i = 2; i <= 3; ++i)
           write_file(root / "images" / storage::scene_image_name(i),
                      articles::testing::png_bytes());
       },
       {"请先生成 16:9 视频封面"}},
  };
  // Each case builds on the folder the one before left.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange(root_);
    const Json answer = status(id_);
    EXPECT_EQ(answer["supported"], true);
    EXPECT_EQ(answer["ready"], false);
    EXPECT_EQ(answer["missing"], Json(c.missing));
    EXPECT_EQ(answer["source_hash"], nullptr); // only a ready topic is hashed
    EXPECT_EQ(answer["generated"], false);
  }
}

TEST_F(ArticleConversionRoutes, ReadyTopicAndTheJobThatHoldsIt) {
  articles::testing::write_video_topic(root_);
  Json answer = status(id_);
  EXPECT_EQ(answer["ready"], true);
  EXPECT_EQ(answer["missing"], Json::array());
  // Taken from the scene count of the topic that write_video_topic lays out.
  EXPECT_EQ(answer["expected_image_count"], 3);
  EXPECT_TRUE(answer["source_hash"].is_string());
  EXPECT_EQ(answer["generated"], false);
  EXPECT_EQ(answer["article_html"], nullptr);
  EXPECT_EQ(answer["running"], false);

  // Any queued or running job of the topic counts, not only a conversion.
  const std::int64_t other = make_project("另一个主题");
  // A job on another project must not mark this topic as running.
  state().db.create_job(other, "full");
  EXPECT_EQ(status(id_)["running"], false);
  // The kind is a list of article stages, and any job of this project that is queued or running
  // sets running to true.
  const Json job = state().db.create_job(id_, "article_rewrite article_review article");
  EXPECT_EQ(status(id_)["running"], true);
  // Once the job's status is succeeded, the topic is free again.
  state().db.update_job(job["id"].get<std::int64_t>(), {{"status", std::string("succeeded")}});
  EXPECT_EQ(status(id_)["running"], false);
}

TEST_F(ArticleConversionRoutes, ConvertedArticleIsCurrentUntilAnImageChanges) {
  articles::testing::write_video_topic(root_);
  convert();

  const Json answer = status(id_);
  EXPECT_EQ(answer["generated"], true);
  EXPECT_EQ(answer["stale"], false);
  // Right after conversion, the hash stored with the article equals the current source hash, which
  // is why stale is false.
  EXPECT_EQ(answer["generated_source_hash"], answer["source_hash"]);
  EXPECT_EQ(answer["image_count"], 3);
  EXPECT_EQ(answer["quality_current"], true);
  EXPECT_TRUE(answer["quality_score"].is_number());
  EXPECT_EQ(answer["article_html"], "发布/图文/article.html");

  // The page previews and copies the article from the address the file list gives.
  const Json files = json_of(call("GET", base(id_) + "/files"));
  std::string url;
  // Look up the output whose relative path is the article path reported by status, and take the
  // URL it is served from.
  for (const auto& f : files["outputs"])
    if (f["relative_path"] == answer["article_html"]) url = f["url"];
  ASSERT_FALSE(url.empty()) << files.dump();
  const auto html = call("GET", url);
  EXPECT_EQ(html.status, 200);
  EXPECT_THAT(html.body, HasSubstr("data:image/png;base64,")); // pastes without loose files
  // Served with a sandboxing content security policy, so the generated HTML cannot act as the
  // workbench page.
  EXPECT_THAT(html.header("content-security-policy"), HasSubstr("sandbox"));

  // A scene image drawn again with the same bytes still makes the article out of date.
  const fs::path image = root_ / "images" / "s_02.png";
  // Only the modification time moves forward, by five seconds; the bytes stay the same, yet the
  // source hash changes and the article reads as stale.
  fs::last_write_time(image, fs::last_write_time(image) + std::chrono::seconds(5));
  const Json after = status(id_);
  EXPECT_EQ(after["generated"], true);
  EXPECT_EQ(after["stale"], true);
  EXPECT_NE(after["source_hash"], after["generated_source_hash"]);
}

TEST_F(ArticleConversionRoutes, AuthorNotesRoundTrip) {
  struct Case {
    std::string name;
    Json sent;
    std::string stored;
    int length;
    std::string file; // 图文/author-notes.md afterwards
  };
  const std::vector<Case> cases = {
      {"trimmed and counted without spaces", "  我觉得 这家店\n值得写。 \n",
       "我觉得 这家店\n值得写。", 10, "我觉得 这家店\n值得写。\n"},
      {"the longest notes allowed", "  " + repeat("字", 6000) + "\n", repeat("字", 6000), 6000,
       repeat("字", 6000) + "\n"},
      {"blanks only clear them", " \n\t ", "", 0, ""},
      {"null clears them too", nullptr, "", 0, ""},
  };
  // Each case overwrites the previous one's notes, so the cleared cases prove that saving really
  // empties the stored text and the file.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto response = save_notes(id_, Json{{"author_notes", c.sent}});
    ASSERT_EQ(response.status, 200) << response.body;
    EXPECT_EQ(json_of(response),
              (Json{{"ok", true}, {"author_notes", c.stored}, {"author_notes_length", c.length}}));
    // The saved file and the status route must agree with the POST answer.
    EXPECT_EQ(files::read_text(root_ / "图文" / "author-notes.md"), c.file);
    const Json answer = status(id_);
    EXPECT_EQ(answer["author_notes"], c.stored);
    EXPECT_EQ(answer["author_notes_length"], c.length);
  }
}

TEST_F(ArticleConversionRoutes, RefusedNotesLeaveTheStoredOnes) {
  // Seed known notes first; each refused request below must leave them exactly as they were.
  ASSERT_EQ(save_notes(id_, Json{{"author_notes", "我认为房租才是关键"}}).status, 200);

  struct Case {
    std::string name;
    Json body;
    int status;
  };
  const std::vector<Case> cases = {
      // Characters, not bytes: 6001 Chinese characters are far more than 6001 bytes either way.
      {"one character too many", Json{{"author_notes", repeat("字", 6001)}}, 400},
      {"no notes member", Json::object(), 422},
      {"notes that are not text", Json{{"author_notes", 42}}, 422},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto response = save_notes(id_, c.body);
    EXPECT_EQ(response.status, c.status) << response.body;
    if (c.status == 400) {
      EXPECT_EQ(detail_of(response), "作者笔记不能超过 6000 个字符");
    }
    EXPECT_EQ(status(id_)["author_notes"], "我认为房租才是关键");
  }
}

TEST_F(ArticleConversionRoutes, MissingOrTrashedProjectsAndTheMigrationGuard) {
  const std::int64_t trashed = make_project("扔掉的主题");
  // A trashed project must answer like one that never existed, shown here with 987654.
  ASSERT_EQ(call("DELETE", base(trashed)).status, 200);
  for (const std::int64_t id : {trashed, std::int64_t{987654}}) {
    SCOPED_TRACE(id);
    const auto got = call("GET", base(id) + "/article-conversion/status");
    EXPECT_EQ(got.status, 404);
    EXPECT_EQ(detail_of(got), "project not found");
    EXPECT_EQ(save_notes(id, Json{{"author_notes", "笔记"}}).status, 404);
  }

  // The guard comes before the lookup: while the products folder moves nothing is written.
  state().migration.update(Json{{"status", "running"}});
  for (const std::int64_t id : {id_, std::int64_t{987654}}) {
    const auto refused = save_notes(id, Json{{"author_notes", "笔记"}});
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(detail_of(refused), "正在迁移产物目录，请等迁移完成后再操作");
  }
  // No save has reached this project yet: the earlier ones targeted missing projects, and the
  // guard refused the rest, so the notes file was never created.
  EXPECT_FALSE(fs::exists(root_ / "图文" / "author-notes.md"));
  // Reading stays possible during a move.
  EXPECT_EQ(call("GET", base(id_) + "/article-conversion/status").status, 200);
}

} // namespace
} // namespace tellvane::workbench
