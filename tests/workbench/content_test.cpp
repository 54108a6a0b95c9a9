// The script and the brief as the browser edits them, and what it is shown beside the script:
// summary, search references, review and the timing of the last generation.

#include "storage/project_file.h"
#include "support/json_file.h"
#include "support/time_util.h"
#include "workbench/project_server.h"

namespace tellvane::workbench {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

class Content : public testing::ProjectServer {
protected:
  void SetUp() override {
    ProjectServer::SetUp();
    id_ = make_project("稿子");
    root_ = topic_dir("稿子");
  }
  std::string path_of(const std::string& rest) {
    return "/api/projects/" + std::to_string(id_) + rest;
  }
  Json content() {
    auto response = call("GET", path_of("/content"));
    EXPECT_EQ(response.status, 200) << response.body;
    return json_of(response);
  }
  std::int64_t id_ = 0;
  fs::path root_;
};

TEST_F(Content, AnEmptyTopicShowsNothingYet) {
  EXPECT_EQ(content(), (Json{{"exists", false},
                             {"content", ""},
                             {"summary", nullptr},
                             {"references", Json::array()},
                             {"content_review", nullptr},
                             {"brief", ""},
                             {"brief_file", "brief.md"},
                             {"tavily_topic", ""},
                             {"modified_at", nullptr},
                             {"generating", false},
                             {"content_generate", nullptr}}));
}

TEST_F(Content, ScriptAndBriefRoundTrip) {
  const std::string script = read_file(fs::path(TELLVANE_TEST_DATA) / "topic_script/full.md");
  // Escapes a Markdown editor adds are taken out before the script is stored.
  auto saved =
      call("POST", path_of("/content"),
           json_file::dump(Json{{"content", "\\# 逃逸\n\\[标注\\] a\\_b\n" + script}}, -1));
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(json_of(saved), (Json{{"ok", true}}));
  EXPECT_EQ(read_file(root_ / "content.md"), "# 逃逸\n[标注] a_b\n" + script);

  ASSERT_EQ(
      call("POST", path_of("/content"), json_file::dump(Json{{"content", script}}, -1)).status,
      200);
  ASSERT_EQ(call("POST", path_of("/brief"), R"({"brief": "乌台诗案的材料"})").status, 200);
  ASSERT_EQ(call("POST", path_of("/project-settings"), R"({"tavily_topic": "news"})").status, 200);
  const Json shown = content();
  EXPECT_EQ(shown["exists"], true);
  EXPECT_EQ(shown["content"], script);
  EXPECT_EQ(shown["brief"], "乌台诗案的材料");
  EXPECT_EQ(shown["tavily_topic"], "news");
  EXPECT_TRUE(shown["modified_at"].is_number_integer());
  const Json& summary = shown["summary"];
  EXPECT_EQ(summary["title"], "苏轼被贬黄州：一个人如何在低谷里重建自己");
  EXPECT_EQ(summary["publish_title"], "苏轼被贬黄州的四年，他做对了哪三件事？");
  EXPECT_EQ(summary["cover_text"], "人生低谷的自救指南");
  EXPECT_EQ(summary["subtitle"], "人生低谷的自救指南");
  EXPECT_EQ(summary["dialogue_count"], 7);
  EXPECT_EQ(summary["scene_count"], 5);
  EXPECT_EQ(summary["highlight_count"], 4);
  EXPECT_EQ(summary["mode"], "video");
  for (const char* key : {"topic_score", "content_structure", "duration", "hook", "alt_titles",
                          "alt_cover_texts", "alt_hooks", "alt_leads", "golden_first_lines",
                          "emotion_curve", "rhythm_strategy", "body_len"})
    EXPECT_TRUE(summary.contains(key)) << key;

  // An empty brief removes the file; an empty script is still a script.
  ASSERT_EQ(call("POST", path_of("/brief"), "{}").status, 200);
  EXPECT_FALSE(fs::exists(root_ / "brief.md"));
  ASSERT_EQ(call("POST", path_of("/content"), "{}").status, 200);
  EXPECT_EQ(read_file(root_ / "content.md"), "");
  EXPECT_EQ(content()["brief"], "");

  EXPECT_EQ(call("POST", path_of("/content"), R"({"content": 1})").status, 422);
  EXPECT_EQ(call("POST", path_of("/brief"), "not json").status, 422);
}

// Material a user kept under another name is shown and generated from; what the page saves goes
// to brief.md, which then comes first.
TEST_F(Content, MaterialUnderAnotherNameIsShownUntilThePageSavesItsOwn) {
  struct Case {
    std::vector<std::pair<const char*, std::string>> files;
    const char* shown_file;
    const char* shown_text;
  };
  const std::vector<Case> cases = {
      {{{"source.txt", "素材三"}}, "source.txt", "素材三"},
      {{{"source.md", "素材二"}, {"source.txt", "素材三"}}, "source.md", "素材二"},
      {{{"brief.txt", "素材一"}, {"source.md", "素材二"}}, "brief.txt", "素材一"},
      // Notepad's "ANSI" on a Chinese desktop is GBK; its UTF-8 comes with a byte-order mark.
      {{{"brief.txt", "\xb2\xc4\xc1\xcf ok"}}, "brief.txt", "材料 ok"},
      {{{"source.txt", "\xEF\xBB\xBF素材"}}, "source.txt", "素材"},
  };
  for (const auto& c : cases) {
    for (const char* name : {"brief.md", "brief.txt", "source.md", "source.txt"})
      fs::remove(root_ / name);
    for (const auto& [name, text] : c.files)
      write_file(root_ / name, text);
    const Json shown = content();
    EXPECT_EQ(shown["brief_file"], c.shown_file);
    EXPECT_EQ(shown["brief"], c.shown_text) << c.shown_file;
  }
  ASSERT_EQ(call("POST", path_of("/brief"), R"({"brief": "页面里改过的素材"})").status, 200);
  EXPECT_EQ(content()["brief_file"], "brief.md");
  EXPECT_EQ(content()["brief"], "页面里改过的素材");
}

TEST_F(Content, SavingRecreatesMissingFoldersAndArticleChannelsSayArticle) {
  const auto article = make_project("图文稿", ARTICLE_CHANNEL);
  fs::remove_all(topic_dir("图文稿", ARTICLE_CHANNEL));
  const std::string base = "/api/projects/" + std::to_string(article);
  ASSERT_EQ(
      call("POST", base + "/content", R"({"content": "# 图文标题\n\n## 正文\n第一段。\n"})").status,
      200);
  ASSERT_EQ(call("POST", base + "/brief", R"({"brief": "b"})").status, 200);
  EXPECT_TRUE(fs::is_directory(topic_dir("图文稿", ARTICLE_CHANNEL) / "发布"));
  EXPECT_EQ(json_of(call("GET", base + "/content"))["summary"]["mode"], "article");
}

TEST_F(Content, ATrashedOrMissingProjectHasNoContent) {
  ASSERT_EQ(call("DELETE", path_of("")).status, 200);
  for (const auto& [method, rest] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/content"},
                                                        {"POST", "/content"},
                                                        {"POST", "/brief"},
                                                        {"POST", "/content/generate"},
                                                        {"GET", "/content/generate/status"},
                                                        {"POST", "/content/generate/cancel"},
                                                        {"GET", "/content/references/0"}}) {
    auto response = call(method, path_of(rest), method == "POST" ? "{}" : "");
    EXPECT_EQ(response.status, 404) << method << rest;
    EXPECT_EQ(detail_of(response), "project not found");
  }
  EXPECT_EQ(call("GET", "/api/projects/999/content").status, 404);
}

TEST_F(Content, ReferencesKeepTheirIndexInTheFile) {
  const std::string paragraph = [] {
    std::string s;
    for (int i = 0; i < 1000; ++i)
      s += "字";
    return s;
  }();
  std::string words;
  for (int i = 0; words.size() < 900; ++i)
    words += "word" + std::to_string(i) + " ";
  json_file::write(
      root_ / "references.json",
      Json{{"references", Json::array({{{"title", "第一篇"},
                                        {"url", "https://a.example/1"},
                                        {"snippet", "这是第一篇报道的摘要文字，足够长了"},
                                        {"source", "Tavily"},
                                        {"query", "苏轼"},
                                        {"score", 0.81}},
                                       {{"title", ""},
                                        {"url", "https://b.example/2"},
                                        {"content", paragraph},
                                        {"score", "0.5"},
                                        {"low_confidence", true}},
                                       "not an object",
                                       {{"title", "第四"},
                                        {"url", "https://d.example/4"},
                                        {"content", words},
                                        {"score", ""}},
                                       {{"title", "第一篇"},
                                        {"url", "https://a.example/1"},
                                        {"snippet", "重复的一条，应当跳过不显示"}},
                                       {{"title", ""}, {"url", ""}, {"snippet", ""}}})}});
  const Json refs = content()["references"];
  ASSERT_EQ(refs.size(), 3u) << refs.dump();
  EXPECT_EQ(refs[0], (Json{{"source", "Tavily"},
                           {"query", "苏轼"},
                           {"title", "第一篇"},
                           {"url", "https://a.example/1"},
                           {"snippet", "这是第一篇报道的摘要文字，足够长了"},
                           {"index", 0},
                           {"has_content", true},
                           {"content_chars", 17},
                           {"score", 0.81},
                           {"low_confidence", false}}));
  // An unbroken paragraph is cut by characters; its title falls back to the address.
  EXPECT_EQ(refs[1]["title"], "https://b.example/2");
  EXPECT_EQ(refs[1]["index"], 1);
  EXPECT_EQ(refs[1]["snippet"], paragraph.substr(0, 399 * 3) + "…");
  EXPECT_EQ(refs[1]["content_chars"], 1000);
  EXPECT_EQ(refs[1]["score"], 0.5);
  EXPECT_EQ(refs[1]["low_confidence"], true);
  // Words are cut whole; the element after the non-object keeps its place in the file.
  EXPECT_EQ(refs[2]["index"], 3);
  const std::string snippet = refs[2]["snippet"];
  EXPECT_LE(snippet.size(), 400u + 2);
  EXPECT_EQ(snippet.substr(snippet.size() - 3), "…");
  EXPECT_EQ(words.rfind(snippet.substr(0, snippet.size() - 3) + " ", 0), 0u);
  EXPECT_TRUE(refs[2]["score"].is_null());

  json_file::write(root_ / "references.json", Json::array({{{"title", "只有列表"}, {"url", "u"}}}));
  EXPECT_EQ(content()["references"][0]["title"], "只有列表");
  write_file(root_ / "references.json", "{broken");
  EXPECT_EQ(content()["references"], Json::array());
}

TEST_F(Content, AReferenceIsReadWholeByItsIndexInTheFile) {
  const std::string long_text = [] {
    std::string s;
    for (int i = 0; i < 600; ++i)
      s += "长";
    return s;
  }();
  const Json list =
      Json::array({{{"title", "一"}, {"url", "https://a.example/1"}},
                   {{"title", "二"}, {"snippet", "  只有摘要的一条参考资料，正文缺失时用它  "}},
                   42,
                   {{"title", "四"}, {"content", "  " + long_text + "\n"}}});
  struct Case {
    const char* name;
    std::optional<std::string> file; // nothing: no references.json
    std::int64_t index;
    int status;
    Json answer; // the detail's text for an error
  } cases[] = {
      {"after_a_non_object", json_file::dump(Json{{"references", list}}), 3, 200,
       Json{{"index", 3}, {"content", long_text}, {"content_chars", 600}}},
      {"snippet_as_fallback", json_file::dump(list), 1, 200,
       Json{{"index", 1},
            {"content", "只有摘要的一条参考资料，正文缺失时用它"},
            {"content_chars", 19}}},
      {"the_non_object_itself", json_file::dump(list), 2, 404, "reference not found"},
      {"past_the_end", json_file::dump(list), 4, 404, "reference not found"},
      {"negative", json_file::dump(list), -1, 404, "reference not found"},
      {"no_file", std::nullopt, 0, 404, "references not found"},
      {"no_list", R"({"version": 1})", 0, 404, "references not found"},
      {"damaged", "{broken", 0, 404, "references not readable"},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove(root_ / "references.json", ec);
    if (c.file) write_file(root_ / "references.json", *c.file);
    auto response = call("GET", path_of("/content/references/" + std::to_string(c.index)));
    EXPECT_EQ(response.status, c.status) << c.name << ": " << response.body;
    EXPECT_EQ(c.status == 200 ? json_of(response) : detail_of(response), c.answer) << c.name;
  }
}

TEST_F(Content, TheReviewIsReadLeniently) {
  struct Case {
    Json file;
    Json entry;
  } cases[] = {
      {{{"status", "Passed"}, {"changed", true}, {"issues", Json::array()}, {"reviewed_at", 1.5}},
       {{"status", "passed"}, {"changed", false}, {"issues", Json::array()}, {"reviewed_at", 1.5}}},
      {{{"status", "revised"},
        {"changed", true},
        {"issues", {" a ", "", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n"}}},
       {{"status", "revised"},
        {"changed", true},
        {"issues", {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"}}}},
      {{{"status", "failed"},
        {"changed", false},
        {"message", "  超时\n\n 了  "},
        {"reviewed_at", "x"}},
       {{"status", "failed"},
        {"changed", false},
        {"issues", Json::array()},
        {"message", "超时 了"}}},
      {{{"status", "unknown"}}, nullptr},
      {Json::array(), nullptr},
  };
  for (const auto& c : cases) {
    json_file::write(root_ / "content_review.json", c.file);
    EXPECT_EQ(content()["content_review"], c.entry) << c.file.dump();
  }
}

TEST_F(Content, AGenerationLeftRunningByAnEndedProcessIsNotShown) {
  const double started = time_util::now_seconds() - 5;
  storage::write_content_generate_started(root_, "稿子", CHANNEL, started);
  Json shown = content();
  EXPECT_EQ(shown["generating"], false);
  EXPECT_TRUE(shown["content_generate"].is_null());

  ASSERT_TRUE(state().content_gens.register_generation(id_, "稿子", CHANNEL, root_));
  shown = content();
  EXPECT_EQ(shown["generating"], true);
  EXPECT_EQ(shown["content_generate"]["status"], "running");
  state().content_gens.unregister(id_);

  storage::write_content_generate_finished(root_, "稿子", CHANNEL, started, started + 2, "success",
                                           Json::array());
  shown = content();
  EXPECT_EQ(shown["content_generate"]["status"], "success");
  EXPECT_EQ(shown["content_generate"]["duration_ms"], 2000);
}

} // namespace
} // namespace tellvane::workbench
