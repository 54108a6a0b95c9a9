// The channel routes over real HTTP: creating a channel from a built-in one, the edit form with
// every field written to manifest.json and read back, the built-in lock, keys that would leave
// the channel root, opening folders and clearing the projects of a deleted channel.

#include "common/fake_tools.h"
#include "support/json_file.h"
#include "workbench/project_server.h"

#include <thread>

namespace tellvane::workbench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::write_file;

constexpr const char* BUILTIN = "双人讲故事";
constexpr const char* BUILTIN_MANIFEST =
    R"({"name": "双人讲故事", "release_tags": "#故事", "mode": "video", "voice_mode": "dual",
        "tts_speaker_1": "zh_female_a", "tts_speaker_2": "zh_male_b", "cover_style": "ink",
        "custom": 1})";

class Channels : public testing::ProjectServer {
protected:
  void SetUp() override {
    ProjectServer::SetUp();
    testing::make_channel(home_ / "模板文件", BUILTIN, BUILTIN_MANIFEST);
    templates::reload_templates();
  }

  static std::string dump(const Json& value) { return json_file::dump(value, -1); }
  fs::path channel_dir(const std::string& key) const { return home_ / "模板文件" / key; }
  Json manifest_of(const std::string& key) const {
    return json_file::parse(read_file(channel_dir(key) / "manifest.json")).value_or(Json());
  }
  http::Response create(const Json& form) { return call("POST", "/api/templates", dump(form)); }
  Json form_of(const std::string& key) { return json_of(call("GET", "/api/templates/" + key)); }
  // The form the page would send: what it read, with `changes` applied.
  static Json with(Json form, const Json& changes) {
    for (const auto& [name, value] : changes.items())
      form[name] = value;
    return form;
  }
  static std::string url_encoded(const std::string& key) {
    std::string out;
    for (unsigned char c : key)
      out += fmt::format("%{:02X}", c);
    return out;
  }
};

TEST_F(Channels, ANewChannelMadeFromABuiltInOneIsListedAndTakesTopics) {
  const Json listed = json_of(call("GET", "/api/templates"));
  ASSERT_TRUE(listed.is_array());
  EXPECT_EQ(listed.back()["key"], BUILTIN); // built-in channels come last
  EXPECT_EQ(listed.back()["builtin"], true);

  const Json starting_point = form_of(BUILTIN);
  EXPECT_EQ(starting_point["builtin_locked"], true);
  auto created = create(with(starting_point, {{"key", "  新频道 "}, {"name", "我的频道"}}));
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(json_of(created), (Json{{"key", "新频道"}, {"name", "我的频道"}, {"builtin", false}}));

  // The table was refreshed: the list shows it first, and a topic can be made in it at once.
  const Json after = json_of(call("GET", "/api/templates"));
  EXPECT_EQ(after[0]["key"], "新频道");
  EXPECT_EQ(after[0]["builtin"], false);
  EXPECT_GT(make_project("第一期", "新频道"), 0);
  EXPECT_TRUE(fs::is_directory(topic_dir("第一期", "新频道")));

  const Json form = form_of("新频道");
  EXPECT_EQ(form["prompt"], "# 写作说明\n");
  EXPECT_EQ(form["voice_mode"], "dual");
  EXPECT_EQ(form["tts_speaker_1"], "zh_female_a");
  EXPECT_EQ(form["cover_style"], "ink");
  EXPECT_EQ(form["builtin"], false);
  EXPECT_EQ(form["builtin_locked"], false);
  // The manifest holds what the form can set, nothing the built-in carried besides.
  EXPECT_FALSE(manifest_of("新频道").contains("custom"));
}

TEST_F(Channels, CreatingWritesOnlyWhatTheFormSets) {
  ASSERT_EQ(create(Json{{"key", "极简"},
                        {"release_tags", "#t"},
                        {"prompt", "  \n"},
                        {"cover_footnote_line_1", "   "}})
                .status,
            200);
  const Json manifest = manifest_of("极简");
  EXPECT_EQ(manifest, (Json{{"name", "极简"},
                            {"brand_name", "极简"},
                            {"default_disclaimer", ""},
                            {"release_tags", "#t"},
                            {"cover_footnote_line_1", ""}}));
  EXPECT_EQ(read_file(channel_dir("极简") / "manifest.json"), json_file::dump(manifest) + "\n");
  const std::string prompt = read_file(channel_dir("极简") / "prompt.md");
  EXPECT_EQ(prompt.rfind("# 极简 · 内容生成提示词\n", 0), 0u) << prompt;
  EXPECT_NE(prompt.find("## 硬校验"), std::string::npos);

  ASSERT_EQ(create(Json{{"key", "无竖封面"},
                        {"release_tags", "#t"},
                        {"prompt", "写吧"},
                        {"generate_cover_portrait", false}})
                .status,
            200);
  EXPECT_EQ(manifest_of("无竖封面")["generate_cover_portrait"], false);
  EXPECT_FALSE(manifest_of("无竖封面").contains("generate_cover_landscape"));
  EXPECT_EQ(read_file(channel_dir("无竖封面") / "prompt.md"), "写吧\n");
  EXPECT_EQ(templates::get_template("无竖封面").generate_cover_portrait, false);
}

TEST_F(Channels, EveryFormFieldIsWrittenAndReadBack) {
  ASSERT_EQ(create(Json{{"key", "编辑"}, {"release_tags", "#t"}, {"prompt", "p"}}).status, 200);
  const Json base = form_of("编辑");
  const Json absent; // the manifest has no such member
  struct Case {
    const char* what;
    Json changes;
    const char* member;
    Json written;
    Json read_back; // the form's value for `member` after the update
  } cases[] = {
      {"name trimmed", {{"name", " 新名 "}}, "name", "新名", "新名"},
      {"empty name is the key", {{"name", ""}}, "name", "编辑", "编辑"},
      {"brand", {{"brand_name", "品牌"}}, "brand_name", "品牌", "品牌"},
      {"disclaimer",
       {{"default_disclaimer", " 仅供参考 "}},
       "default_disclaimer",
       "仅供参考",
       "仅供参考"},
      {"tags", {{"release_tags", " #a #b "}}, "release_tags", "#a #b", "#a #b"},
      {"footnote",
       {{"cover_footnote_line_1", "资料来源"}},
       "cover_footnote_line_1",
       "资料来源",
       "资料来源"},
      {"blank footnote on update",
       {{"cover_footnote_line_2", "  "}},
       "cover_footnote_line_2",
       absent,
       ""},
      {"style in capitals", {{"cover_style", "Comic"}}, "cover_style", "comic", "comic"},
      {"default style", {{"cover_style", "default"}}, "cover_style", absent, "default"},
      {"unknown style", {{"cover_style", "vapor"}}, "cover_style", absent, "default"},
      {"version", {{"version", "v2"}}, "version", "v2", "v2"},
      {"article mode", {{"mode", " Article "}}, "mode", "article", "article"},
      {"other mode is video", {{"mode", "movie"}}, "mode", absent, "video"},
      {"voice mode in capitals", {{"voice_mode", "DUAL"}}, "voice_mode", "dual", "dual"},
      {"speaker with a voice mode",
       {{"voice_mode", "single"}, {"tts_speaker_1", " zh_female_x "}},
       "tts_speaker_1",
       "zh_female_x",
       "zh_female_x"},
      {"speaker without a voice mode",
       {{"voice_mode", ""}, {"tts_speaker_2", "zh_male_y"}},
       "tts_speaker_2",
       absent,
       ""},
      {"random order as 是",
       {{"voice_mode", "dual"}, {"tts_random_order", "是"}},
       "tts_random_order",
       true,
       "true"},
      {"random order off",
       {{"voice_mode", "dual"}, {"tts_random_order", "off"}},
       "tts_random_order",
       false,
       "false"},
      {"random order without a voice mode",
       {{"tts_random_order", "true"}},
       "tts_random_order",
       absent,
       ""},
      {"action 3", {{"tts_action", "3"}}, "tts_action", 3, "3"},
      {"action 0", {{"tts_action", "0"}}, "tts_action", 0, "0"},
      {"action 4", {{"tts_action", "4"}}, "tts_action", absent, ""},
      {"rate clamped", {{"tts_speech_rate", "2.5"}}, "tts_speech_rate", 2.0, "2.00"},
      {"rate rounded", {{"tts_speech_rate", "1.149"}}, "tts_speech_rate", 1.15, "1.15"},
      {"rate below range", {{"tts_speech_rate", "0.5"}}, "tts_speech_rate", 0.8, "0.80"},
      {"neutral rate", {{"tts_speech_rate", "1.0"}}, "tts_speech_rate", absent, ""},
      {"rate no number", {{"tts_speech_rate", "快"}}, "tts_speech_rate", absent, ""},
      {"engine", {{"tts_engine", " SeedTTS "}}, "tts_engine", "seedtts", "seedtts"},
      {"instruction",
       {{"tts_voice_instruction", "语气温柔"}},
       "tts_voice_instruction",
       "语气温柔",
       "语气温柔"},
      {"no portrait cover",
       {{"generate_cover_portrait", false}},
       "generate_cover_portrait",
       false,
       false},
      {"landscape cover on",
       {{"generate_cover_landscape", true}},
       "generate_cover_landscape",
       absent,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every row starts from a fresh channel, so an earlier row's fallback cannot leak in.
    write_file(channel_dir("编辑") / "manifest.json", R"({"release_tags": "#t"})");
    auto updated = call("PUT", "/api/templates/编辑", dump(with(base, c.changes)));
    ASSERT_EQ(updated.status, 200) << updated.body;
    EXPECT_EQ(json_of(updated)["builtin"], false);
    const Json manifest = manifest_of("编辑");
    if (c.written.is_null())
      EXPECT_FALSE(manifest.contains(c.member)) << manifest.dump();
    else
      EXPECT_EQ(manifest[c.member], c.written) << manifest.dump();
    EXPECT_EQ(form_of("编辑")[c.member], c.read_back);
  }
}

TEST_F(Channels, UpdateKeepsWhatAnEmptyFormLeavesOpen) {
  ASSERT_EQ(create(Json{{"key", "图文号"}, {"release_tags", "#t"}, {"prompt", "p"}}).status, 200);
  write_file(channel_dir("图文号") / "manifest.json",
             R"({"release_tags": "#t", "mode": "article", "tts_engine": "podcast",
                 "version": "v1", "tts_voice_instruction": "慢一点", "tts_speech_rate": 1.1,
                 "legacy": true})");
  Json form = form_of("图文号");
  EXPECT_EQ(form["tts_speech_rate"], "1.10");
  for (const char* name : {"mode", "tts_engine", "version", "tts_voice_instruction"})
    form[name] = "";
  form["prompt"] = "新的提示词";
  ASSERT_EQ(call("PUT", "/api/templates/图文号", dump(form)).status, 200);
  const Json manifest = manifest_of("图文号");
  EXPECT_EQ(manifest["mode"], "article");
  EXPECT_EQ(manifest["tts_engine"], "podcast");
  EXPECT_EQ(manifest["version"], "v1");
  EXPECT_EQ(manifest["tts_voice_instruction"], "慢一点");
  EXPECT_EQ(manifest["tts_speech_rate"], 1.1);
  EXPECT_FALSE(manifest.contains("legacy"));
  EXPECT_EQ(read_file(channel_dir("图文号") / "prompt.md"), "新的提示词\n");
  EXPECT_TRUE(templates::get_template("图文号").is_article());

  form["prompt"] = " \n ";
  auto blank = call("PUT", "/api/templates/图文号", dump(form));
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(detail_of(blank), "prompt.md 不能为空");
  EXPECT_EQ(read_file(channel_dir("图文号") / "prompt.md"), "新的提示词\n");
}

TEST_F(Channels, BuiltInChannelsChangeOnlyTheirVoices) {
  Json form = with(form_of(BUILTIN), {{"name", "改名"},
                                      {"release_tags", "#改"},
                                      {"prompt", "换掉"},
                                      {"cover_style", "neon"},
                                      {"voice_mode", "single"},
                                      {"tts_speaker_1", "zh_new"},
                                      {"tts_speaker_2", ""},
                                      {"tts_speech_rate", "1.2"}});
  auto updated = call("PUT", std::string("/api/templates/") + BUILTIN, dump(form));
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(json_of(updated), (Json{{"key", BUILTIN}, {"name", "双人讲故事"}, {"builtin", true}}));
  Json expected = json_file::parse(BUILTIN_MANIFEST).value();
  for (const char* name : {"voice_mode", "tts_speaker_1", "tts_speaker_2"})
    expected.erase(name);
  expected["voice_mode"] = "single";
  expected["tts_speaker_1"] = "zh_new";
  expected["tts_speech_rate"] = 1.2;
  EXPECT_EQ(manifest_of(BUILTIN), expected);
  EXPECT_EQ(read_file(channel_dir(BUILTIN) / "prompt.md"), "# 写作说明\n");
  EXPECT_EQ(templates::get_template(BUILTIN).tts_speech_rate, 1.2);

  auto cleared = call("DELETE", std::string("/api/orphan-templates/") + BUILTIN);
  EXPECT_EQ(cleared.status, 403);
  EXPECT_EQ(detail_of(cleared),
            (Json{{"code", "builtin_template_locked"},
                  {"detail", "「双人讲故事」是体验频道，不允许批量清空；如需调整请直接编辑磁盘上的 "
                             "模板文件/<频道>/manifest.json 或 prompt.md。"}}));
}

TEST_F(Channels, KeysThatAreNoSafeFolderNameAreRefused) {
  write_file(home_ / "outside" / "manifest.json", R"({"release_tags": "#x"})");
  struct Case {
    std::string key;
    int status;
    std::string detail;
  } cases[] = {
      {"", 400, "template is required"},
      {"a/b", 400, "template contains unsafe path characters"},
      {"a\\b", 400, "template contains unsafe path characters"},
      {"../outside", 400, "template contains unsafe path characters"},
      {"..", 400, "template contains unsafe path characters"},
      {"换\n行", 400, "template contains unsafe path characters"},
      {"a:b", 400, "频道名不能包含 < > : \" | ? * 这些字符"},
      {"什么?", 400, "频道名不能包含 < > : \" | ? * 这些字符"},
      {".隐藏", 400, "频道名不能以 . 开头或以 . / 空格 结尾"},
      {"结尾.", 400, "频道名不能以 . 开头或以 . / 空格 结尾"},
      {std::string(81, 'k'), 400, "频道名过长（≤ 80 字）"},
      {"单人图文", 400, "「单人图文」是体验频道名，请换一个频道名"},
      {CHANNEL, 409, std::string("频道名已存在：") + CHANNEL},
  };
  for (const auto& c : cases) {
    auto response = create(Json{{"key", c.key}, {"release_tags", "#t"}, {"prompt", "p"}});
    EXPECT_EQ(response.status, c.status) << c.key;
    EXPECT_EQ(detail_of(response), c.detail) << c.key;
  }
  EXPECT_EQ(
      create(Json{{"key", std::string(80, 'k')}, {"release_tags", "#t"}, {"prompt", "p"}}).status,
      200);

  // The same keys in an address never reach a folder outside the channel root.
  for (const std::string key : {"..", ".", "换\n行", "..\\outside"}) {
    for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/api/templates/"},
             {"PUT", "/api/templates/"},
             {"POST", "/api/templates/open-folder-of/"},
             {"DELETE", "/api/orphan-templates/"}}) {
      std::string address = path + url_encoded(key);
      if (path == "/api/templates/open-folder-of/")
        address = "/api/templates/" + url_encoded(key) + "/open-folder";
      auto response =
          call(method, address, method == "PUT" ? R"({"release_tags": "#x", "prompt": "p"})" : "");
      EXPECT_EQ(response.status, 400) << method << " " << address << " " << response.body;
    }
  }
  EXPECT_EQ(read_file(home_ / "outside" / "manifest.json"), R"({"release_tags": "#x"})");
}

TEST_F(Channels, ABrokenChannelIsReportedNotServed) {
  struct Case {
    std::string what, manifest;
    bool prompt;
    int status;
    std::string detail;
  } cases[] = {
      {"no manifest", "", true, 404, "频道名不存在或缺 manifest.json"},
      {"no prompt", R"({"release_tags": "#t"})", false, 404,
       "频道缺 prompt.md，请先在文件管理器里补回"},
      {"not an object", "[1]", true, 500, "manifest.json 根节点不是对象"},
  };
  for (const auto& c : cases) {
    const fs::path dir = channel_dir("坏的");
    fs::remove_all(dir);
    fs::create_directories(dir);
    if (!c.manifest.empty()) write_file(dir / "manifest.json", c.manifest);
    if (c.prompt) write_file(dir / "prompt.md", "p");
    auto response = call("GET", "/api/templates/坏的");
    EXPECT_EQ(response.status, c.status) << c.what;
    EXPECT_EQ(detail_of(response), c.detail) << c.what;
  }
  write_file(channel_dir("坏的") / "manifest.json", "{oops");
  auto damaged = call("PUT", "/api/templates/坏的", R"({"release_tags": "#t", "prompt": "p"})");
  EXPECT_EQ(damaged.status, 500);
  EXPECT_EQ(detail_of(damaged).get<std::string>().rfind("manifest.json 解析失败：", 0), 0u);
  EXPECT_EQ(read_file(channel_dir("坏的") / "manifest.json"), "{oops");
}

TEST_F(Channels, FoldersOpenInTheFileManager) {
  testing::FakeTools tools;
  tools.add("xdg-open", "");
  const fs::path root = home_ / "模板文件";
  struct Case {
    std::string path;
    fs::path opened;
    Json key; // null for the root
  } cases[] = {
      {std::string("/api/templates/") + CHANNEL + "/open-folder", root / CHANNEL, CHANNEL},
      {"/api/templates/新号/open-products-folder", products() / "新号", "新号"},
      {"/api/templates/open-root", root, nullptr},
  };
  for (const auto& c : cases) {
    auto response = call("POST", c.path);
    ASSERT_EQ(response.status, 200) << c.path << ": " << response.body;
    Json expected{{"ok", true}, {"path", c.opened.string()}};
    if (!c.key.is_null()) expected["key"] = c.key;
    EXPECT_EQ(json_of(response), expected);
    EXPECT_TRUE(fs::is_directory(c.opened)) << c.path;
    std::vector<std::string> args;
    for (int i = 0; i < 200; ++i) {
      args = tools.args("xdg-open");
      if (!args.empty() && fs::path(args[0]) == c.opened) break;
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(args, (std::vector<std::string>{c.opened.string()})) << c.path;
  }
  auto missing = call("POST", "/api/templates/没有的/open-folder");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(detail_of(missing), "频道名不存在");

  state().migration.update(Json{{"status", "running"}});
  auto moving = call("POST", "/api/templates/又一个/open-products-folder");
  EXPECT_EQ(moving.status, 409);
  EXPECT_FALSE(fs::exists(products() / "又一个"));
}

TEST_F(Channels, ClearingADeletedChannelRemovesItsProjects) {
  const std::string gone = "已删频道";
  std::vector<std::int64_t> ids;
  for (const char* topic : {"一", "二", "三", "四", "五"}) {
    ids.push_back(state().db.create_project(topic, gone)["id"].get<std::int64_t>());
    write_file(products() / gone / topic / "brief.md", "素材");
  }
  state().db.move_project_to_trash(ids[4]);
  const auto other = make_project("别的频道的");
  const std::string path = "/api/orphan-templates/" + gone;

  for (auto id : ids)
    state().db.create_job(id, "full"); // queued
  auto busy = call("DELETE", path);
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(detail_of(busy), "还有任务在跑（一、二、三...），等它们结束再清");
  for (auto id : ids)
    if (auto job = state().db.get_latest_job(id))
      state().db.update_job((*job)["id"], {{"status", std::string("failed")}});

  auto loaded = call("DELETE", std::string("/api/orphan-templates/") + CHANNEL);
  EXPECT_EQ(loaded.status, 400);
  EXPECT_EQ(detail_of(loaded), std::string("频道 '") + CHANNEL +
                                   "' 在 模板文件/ 里还存在，请先删除目录再清空它的剧本");

  auto cleared = call("DELETE", path);
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_EQ(json_of(cleared), (Json{{"ok", true}, {"deleted", 5}, {"key", gone}}));
  EXPECT_FALSE(fs::exists(products() / gone));
  EXPECT_TRUE(state().db.list_projects_by_template(gone, true).empty());
  EXPECT_TRUE(state().db.get_project(other).has_value());

  auto again = call("DELETE", path);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(detail_of(again), "频道 '已删频道' 下没有可清理的剧本");
}

// A channel is deleted by removing its folder in the file manager while the workbench runs: the
// list no longer offers it and its topics can be cleared without a restart.
TEST_F(Channels, AChannelFolderRemovedOnDiskIsGoneAtOnce) {
  ASSERT_EQ(create(Json{{"key", "手删频道"}, {"release_tags", "#t"}, {"prompt", "p"}}).status, 200);
  make_project("留下的主题", "手删频道");
  auto refused = call("DELETE", "/api/orphan-templates/手删频道");
  EXPECT_EQ(refused.status, 400);

  fs::remove_all(channel_dir("手删频道"));
  std::vector<std::string> keys;
  for (const auto& channel : json_of(call("GET", "/api/templates")))
    keys.push_back(channel["key"]);
  EXPECT_THAT(keys, ::testing::Not(::testing::Contains("手删频道")));
  auto cleared = call("DELETE", "/api/orphan-templates/手删频道");
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_EQ(json_of(cleared)["deleted"], 1);
}

} // namespace
} // namespace tellvane::workbench
