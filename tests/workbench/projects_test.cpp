// The project routes over real HTTP: creation with its name cleaning and conflicts, the list,
// trash, restore and purge, pin and drag order, per-topic settings and opening folders.

#include "common/fake_tools.h"
#include "support/json_file.h"
#include "support/sqlite.h"
#include "support/time_util.h"
#include "workbench/jobs/job_manager.h"
#include "workbench/project_server.h"

#include <thread>

namespace tellvane::workbench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::write_file;

// With a multi-byte piece such as "字" (three bytes in UTF-8), the result has `times` characters
// but three times as many bytes, which the length cases use to show that limits count characters.
std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i)
    out += piece;
  return out;
}

// Adds shorthand for the create route, a way to backdate trash times, and route paths for a
// project id.
class Projects : public testing::ProjectServer {
protected:
  http::Response create(const std::string& topic, const std::string& channel = CHANNEL,
                        const std::string& brief = "") {
    return call(
        "POST", "/api/projects",
        json_file::dump(Json{{"topic_name", topic}, {"template", channel}, {"brief", brief}}, -1));
  }
  // Moves a project's trash time into the past, as if it had been trashed `seconds` ago.
  void trashed_ago(std::int64_t id, double seconds) {
    // A second connection writes straight to the database file behind the app's store, so the
    // purge route sees a deleted_at that lies in the past.
    sqlite::Connection db(state().db.file());
    db.execute("UPDATE projects SET deleted_at = ? WHERE id = ?",
               {time_util::now_seconds() - seconds, id});
  }
  std::string path_of(std::int64_t id, const std::string& rest = "") {
    return "/api/projects/" + std::to_string(id) + rest;
  }
};

TEST_F(Projects, CreateCleansTheTopicName) {
  const std::string sixty(60, 'x');
  // Forbidden path characters become their full-width forms, and the reserved device names CON and
  // LPT1 to LPT9 get an underscore after the part before the first dot, matched in any case.
  // Trailing dots and spaces, control characters and ideographic spaces are dropped, and exactly
  // 60 characters still pass.
  struct Case {
    std::string sent;
    std::string stored;
  } cases[] = {
      {"  a:b?c  ", "a：b？c"},
      {"引\"号<和>竖|星*", "引＂号＜和＞竖｜星＊"},
      {"CON", "CON_"},
      {"con.txt", "con_.txt"},
      {"Lpt9.a.b", "Lpt9_.a.b"},
      {"COM0", "COM0"}, // only 1 to 9 are devices
      {"CONSOLE", "CONSOLE"},
      {"名字. ", "名字"},
      {"tab\tand\x01 bell", "taband bell"},
      {"\u3000全角空格\u3000", "全角空格"},
      {sixty, sixty},
      {repeat("字", 60), repeat("字", 60)},
  };
  // Each name is checked in three places: the response, the folder (which must hold a 发布
  // subfolder), and the topic_name written into that folder's .project.json.
  for (const auto& c : cases) {
    auto response = create(c.sent);
    ASSERT_EQ(response.status, 200) << c.sent << ": " << response.body;
    const Json project = json_of(response);
    EXPECT_EQ(project["topic_name"], c.stored) << c.sent;
    EXPECT_EQ(project["template"], CHANNEL);
    EXPECT_TRUE(fs::is_directory(topic_dir(c.stored) / "发布")) << c.stored;
    EXPECT_EQ(json_file::read(topic_dir(c.stored) / ".project.json").value_or(Json())["topic_name"],
              c.stored);
  }
}

TEST_F(Projects, CreateRefusesUnsafeAndUnusableNames) {
  const std::string too_long = "主题名过长（≤ 60 字）：请用简短选题词，避免 Windows "
                               "路径超长（WinError 206）导致成片写盘失败。";
  // "..." is refused as unsafe, while ". ." is refused as empty. A name of 61 characters gets the
  // same message whether it is 61 bytes or 183.
  struct Case {
    std::string sent;
    std::string detail;
  } cases[] = {
      {"", "topic_name is required"},
      {"   ", "topic_name is required"},
      {"...", "topic_name contains unsafe path characters"},
      {". .", "topic_name is required"}, // only dots and spaces
      {"../escape", "topic_name contains unsafe path characters"},
      {"a/b", "topic_name contains unsafe path characters"},
      {"a\\b", "topic_name contains unsafe path characters"},
      {".\x01.", "topic_name is required"},
      {"a.\x01.b",
       "topic_name contains unsafe path characters"}, // dots joined once the control goes
      {std::string(61, 'x'), too_long},
      {repeat("字", 61), too_long}, // characters, not bytes
  };
  for (const auto& c : cases) {
    auto response = create(c.sent);
    EXPECT_EQ(response.status, 400) << c.sent << ": " << response.body;
    EXPECT_EQ(detail_of(response), c.detail) << c.sent;
  }
  // No refusal may leave anything behind: no folder from "../escape" relative to the home or the
  // products folder, and no project row.
  EXPECT_FALSE(fs::exists(home_ / "escape"));
  EXPECT_FALSE(fs::exists(products() / "escape"));
  EXPECT_TRUE(state().db.list_projects().empty());

  // Fields of the wrong type are validation errors.
  EXPECT_EQ(call("POST", "/api/projects", R"({"template": "x"})").status, 422);
  // A field of the wrong type answers 422, while a well-typed but unusable name answers 400.
  EXPECT_EQ(call("POST", "/api/projects", R"({"topic_name": 5})").status, 422);
}

TEST_F(Projects, CreateWritesTheBriefAndFallsBackToAChannel) {
  auto response = create("带材料", "没有这个频道", "我的素材");
  ASSERT_EQ(response.status, 200) << response.body;
  // An unknown key serves the channel first in code-point order.
  EXPECT_EQ(json_of(response)["template"], ARTICLE_CHANNEL);
  EXPECT_EQ(read_file(topic_dir("带材料", ARTICLE_CHANNEL) / "brief.md"), "我的素材");

  // When the template key is left out, the answer is CHANNEL and not the code-point-first channel.
  // Without a brief key, no brief.md is written.
  auto defaulted = call("POST", "/api/projects", R"({"topic_name": "默认频道"})");
  ASSERT_EQ(defaulted.status, 200);
  EXPECT_EQ(json_of(defaulted)["template"], CHANNEL);
  EXPECT_FALSE(fs::exists(topic_dir("默认频道") / "brief.md"));
}

TEST_F(Projects, ANameTakenInTheChannelSuggestsTheFirstFreeNumber) {
  struct Case {
    std::vector<std::string> existing;
    std::string requested;
    std::string suggestion;
  } cases[] = {
      {{"N", "N2"}, "N", "N3"},      {{"M", "M3"}, "M", "M2"},
      {{"2024"}, "2024", "20242"}, // digits only: the whole name is the stem
      {{"话题2"}, "话题2", "话题3"}, {{"卷10", "卷11"}, "卷10", "卷2"},
  };
  // Projects from earlier cases stay in the database. The suggestion splits off trailing digits as
  // a number and offers the smallest free number from 2 up, never the bare stem. For example, with
  // 卷10 and 卷11 taken, the stem 卷 gives 卷2. With M and M3 taken, the gap M2 wins over M4.
  for (const auto& c : cases) {
    for (const auto& name : c.existing)
      ASSERT_EQ(create(name).status, 200) << name;
    auto response = create(c.requested);
    EXPECT_EQ(response.status, 409) << c.requested;
    EXPECT_EQ(detail_of(response), (Json{{"code", "topic_name_exists"},
                                         {"detail", "主题「" + c.requested + "」在本频道已存在"},
                                         {"suggested_name", c.suggestion}}))
        << c.requested;
  }
  // The same name in another channel is no conflict.
  EXPECT_EQ(create("N", ARTICLE_CHANNEL).status, 200);

  // Sixty characters fit, but the first suggestion would add a digit and reach 61, so the route
  // answers 400 instead of 409 with a suggestion.
  const std::string sixty(60, 'y');
  ASSERT_EQ(create(sixty).status, 200);
  auto too_long = create(sixty);
  EXPECT_EQ(too_long.status, 400);
  EXPECT_EQ(detail_of(too_long), "自动序号后的主题名过长（≤ 60 字），请缩短选题词。");
}

TEST_F(Projects, ATwinInTheTrashBlocksCreation) {
  const auto id = make_project("旧题");
  ASSERT_EQ(call("DELETE", path_of(id)).status, 200);
  auto response = create("旧题");
  EXPECT_EQ(response.status, 409);
  EXPECT_EQ(detail_of(response),
            (Json{{"code", "topic_in_trash"},
                  {"detail", "主题「旧题」仍在回收站，请先恢复或等待清理后再创建"}}));
  // The trashed twin counts for the name check but is left out of list_projects, and the refused
  // create adds no row.
  EXPECT_TRUE(state().db.list_projects().empty());
}

TEST_F(Projects, TheListPicksUpTopicsOnDiskAndShowsTheLastJob) {
  const auto id = make_project("有任务");
  // Two jobs in order, the later one succeeded, so last_job_status must show the later job and not
  // the failed one.
  auto first = state().db.create_job(id, "full");
  state().db.update_job(first["id"], {{"status", std::string("failed")}});
  auto second = state().db.create_job(id, "audio");
  state().db.update_job(second["id"], {{"status", std::string("succeeded")}});
  write_file(topic_dir("磁盘上的") / "brief.md", "素材");
  write_file(topic_dir("只有音乐") / "bgm.mp3", "mp3"); // no material: not a topic

  auto response = call("GET", "/api/projects");
  ASSERT_EQ(response.status, 200);
  std::map<std::string, Json> by_name;
  for (const auto& project : json_of(response))
    by_name[project["topic_name"]] = project;
  // Only two entries are expected: the made project and the folder holding brief.md. The folder
  // with just bgm.mp3 is skipped.
  ASSERT_EQ(by_name.size(), 2u) << response.body;
  EXPECT_EQ(by_name["有任务"]["last_job_status"], "succeeded");
  EXPECT_TRUE(by_name["磁盘上的"]["last_job_status"].is_null());
  for (const char* column : {"id", "topic_name", "template", "created_at", "updated_at",
                             "deleted_at", "sort_order", "pinned"})
    EXPECT_TRUE(by_name["磁盘上的"].contains(column)) << column;
}

TEST_F(Projects, OneProjectCarriesItsContentSummary) {
  const auto id = make_project("单个");
  auto without = json_of(call("GET", path_of(id)));
  // content stays null until a content.md exists; after the copy, the title and the dialogue count
  // come from the parsed test script.
  EXPECT_TRUE(without["content"].is_null());
  fs::copy_file(fs::path(TELLVANE_TEST_DATA) / "topic_script/full.md",
                topic_dir("单个") / "content.md");
  auto with = json_of(call("GET", path_of(id)));
  EXPECT_EQ(with["topic_name"], "单个");
  EXPECT_EQ(with["content"]["title"], "苏轼被贬黄州：一个人如何在低谷里重建自己");
  EXPECT_EQ(with["content"]["dialogue_count"], 7);
  EXPECT_EQ(call("GET", path_of(999)).status, 404);
}

TEST_F(Projects, TrashRestoreAndPurge) {
  const auto id = make_project("回收");
  auto trashed = call("DELETE", path_of(id));
  ASSERT_EQ(trashed.status, 200);
  EXPECT_EQ(json_of(trashed)["ok"], true);
  EXPECT_TRUE(json_of(trashed)["deleted_at"].is_number());
  EXPECT_EQ(call("GET", path_of(id)).status, 404);
  EXPECT_EQ(call("GET", path_of(id, "/files")).status, 404);
  auto trash = json_of(call("GET", "/api/projects/trash"));
  ASSERT_EQ(trash.size(), 1u);
  EXPECT_EQ(trash[0]["id"], id);
  // Trashing is allowed only for live projects, so a second DELETE on a trashed id answers 404.
  EXPECT_EQ(call("DELETE", path_of(id)).status, 404);

  auto restored = call("POST", path_of(id, "/restore"));
  ASSERT_EQ(restored.status, 200) << restored.body;
  EXPECT_TRUE(json_of(restored)["deleted_at"].is_null());
  auto again = call("POST", path_of(id, "/restore"));
  // Restore looks only among trashed projects, so restoring a live one answers 404 with its own
  // message.
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(detail_of(again), "trashed project not found");

  // A topic whose folder was removed by hand stays in the trash.
  ASSERT_EQ(call("DELETE", path_of(id)).status, 200);
  fs::remove_all(topic_dir("回收"));
  auto gone = call("POST", path_of(id, "/restore"));
  EXPECT_EQ(gone.status, 409);
  EXPECT_EQ(detail_of(gone), "主题文件已不在本地，无法从回收站恢复");
  EXPECT_EQ(json_of(call("GET", "/api/projects/trash")).size(), 1u);
}

TEST_F(Projects, PurgeTakesTopicsTrashedSevenDaysAgoOrEarlier) {
  const auto week = make_project("七天");
  const auto older = make_project("八天");
  const auto recent = make_project("六天");
  for (auto id : {week, older, recent})
    ASSERT_EQ(call("DELETE", path_of(id)).status, 200);
  // The row's age is taken from now at this moment, so by the time the purge runs it is slightly
  // over 604800 s (7 × 86400), which is the boundary case.
  trashed_ago(week, 604800);
  trashed_ago(older, 8 * 86400);
  trashed_ago(recent, 6 * 86400);

  auto response = call("DELETE", "/api/projects/trash/expired");
  ASSERT_EQ(response.status, 200) << response.body;
  // project_ids lists the eight-day topic before the seven-day one, so the earlier trash time
  // comes first, the reverse of creation order. Each purged topic loses both its folder and its
  // row, while the six-day one keeps both.
  EXPECT_EQ(json_of(response),
            (Json{{"ok", true}, {"deleted", 2}, {"project_ids", Json::array({older, week})}}));
  EXPECT_FALSE(fs::exists(topic_dir("七天")));
  EXPECT_FALSE(fs::exists(topic_dir("八天")));
  EXPECT_TRUE(fs::exists(topic_dir("六天")));
  EXPECT_FALSE(state().db.get_project(week, true));
  EXPECT_TRUE(state().db.get_project(recent, true));
}

TEST_F(Projects, AProjectAtWorkCannotBeTrashed) {
  const auto producing = make_project("生产中");
  // A queued job, not only a running one, already blocks trashing.
  state().db.create_job(producing, "full"); // queued
  const auto writing = make_project("写稿中");
  // A content generation registered for the project blocks trashing the same way a job does, until
  // it is unregistered.
  ASSERT_TRUE(
      state().content_gens.register_generation(writing, "写稿中", CHANNEL, topic_dir("写稿中")));
  for (auto id : {producing, writing}) {
    auto response = call("DELETE", path_of(id));
    EXPECT_EQ(response.status, 409);
    EXPECT_EQ(detail_of(response), "project has an active job");
    EXPECT_TRUE(state().db.get_project(id)) << "must stay live";
  }
  state().content_gens.unregister(writing);
  EXPECT_EQ(call("DELETE", path_of(writing)).status, 200);
}

TEST_F(Projects, PinAndDragOrder) {
  const auto a = make_project("甲");
  const auto b = make_project("乙");
  const auto c = make_project("丙");
  const auto other = make_project("别的", ARTICLE_CHANNEL);

  // An empty body pins, and the pinned project moves to the head of the list. An explicit false
  // unpins. A string value is refused with 422.
  auto pinned = call("PATCH", path_of(a, "/pin"), "{}");
  ASSERT_EQ(pinned.status, 200) << pinned.body;
  EXPECT_EQ(json_of(pinned)["pinned"], 1);
  EXPECT_EQ(json_of(call("GET", "/api/projects"))[0]["id"], a);
  EXPECT_EQ(json_of(call("PATCH", path_of(a, "/pin"), R"({"pinned": false})"))["pinned"], 0);
  EXPECT_EQ(call("PATCH", path_of(999, "/pin"), "{}").status, 404);
  EXPECT_EQ(call("PATCH", path_of(a, "/pin"), R"({"pinned": "yes"})").status, 422);

  // Unpinning keeps the place pinning gave: 甲 丙 乙. Then 甲 goes after 乙.
  auto ordered = call("PATCH", path_of(a, "/order"),
                      json_file::dump(Json{{"target_id", b}, {"position", "after"}}, -1));
  ASSERT_EQ(ordered.status, 200) << ordered.body;
  std::vector<std::int64_t> ids;
  // The order route answers with the reordered channel's projects only. The list is filtered to
  // CHANNEL for the same comparison, so the article project plays no part.
  const Json partition = json_of(ordered)["projects"];
  for (const auto& project : partition)
    ids.push_back(project["id"]);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{c, b, a}));
  ids.clear();
  for (const auto& project : json_of(call("GET", "/api/projects")))
    if (project["template"] == CHANNEL) ids.push_back(project["id"]);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{c, b, a}));

  struct Case {
    Json body;
    int status;
    std::string detail;
  } refusals[] = {
      {{{"target_id", other}}, 400, "projects must belong to the same template"},
      {{{"target_id", 999}}, 404, "project not found"},
      {{{"target_id", b}, {"position", "middle"}}, 400, "position must be before or after"},
  };
  for (const auto& r : refusals) {
    auto response = call("PATCH", path_of(a, "/order"), json_file::dump(r.body, -1));
    EXPECT_EQ(response.status, r.status) << r.body.dump();
    EXPECT_EQ(detail_of(response), r.detail);
  }
  // Without a target_id the body fails validation with 422, while bad values for present fields
  // answer 400 or 404.
  EXPECT_EQ(call("PATCH", path_of(a, "/order"), "{}").status, 422);
}

TEST_F(Projects, PerTopicSearchCategory) {
  const auto id = make_project("设置");
  struct Case {
    Json sent;
    std::string answered;
  } cases[] = {
      {"News", "news"}, {nullptr, "news"},      {" finance ", "finance"},
      {"FOLLOW", ""},   {"general", "general"}, {"whatever", ""},
  };
  // The value is trimmed and lowercased, and null answers "news". Recognised values such as
  // finance and general are kept, and anything unrecognised, FOLLOW included, answers an empty
  // string.
  for (const auto& c : cases) {
    auto response = call("POST", path_of(id, "/project-settings"),
                         json_file::dump(Json{{"tavily_topic", c.sent}}, -1));
    ASSERT_EQ(response.status, 200) << response.body;
    EXPECT_EQ(json_of(response), (Json{{"ok", true}, {"tavily_topic", c.answered}})) << c.sent;
  }
}

TEST_F(Projects, OpenFolderOpensTheNearestSensibleFolder) {
  testing::FakeTools tools;
  tools.add("xdg-open", "");
  const auto id = make_project("打开");
  const fs::path root = topic_dir("打开");
  // With 发布 removed, a request for it must fall back to the topic root instead of creating the
  // folder.
  fs::remove_all(root / "发布"); // before the first product
  fs::create_directories(products() / CHANNEL / "outside");
  struct Case {
    std::string subpath;
    fs::path opened;
  } cases[] = {
      {"", root},
      {"%E5%8F%91%E5%B8%83", root},                           // 发布, not made yet
      {"%20%2Fimages%2F%20", fs::canonical(root / "images")}, // " /images/ "
      {"..%2F..%2F..", root},
      {"..%2Foutside", root},
  };
  for (const auto& c : cases) {
    auto response = call("POST", path_of(id, "/open-folder?subpath=" + c.subpath));
    ASSERT_EQ(response.status, 200) << c.subpath << ": " << response.body;
    EXPECT_EQ(fs::path(json_of(response)["path"].get<std::string>()), c.opened) << c.subpath;
    std::vector<std::string> args;
    // The opener is launched without waiting, so this polls the fake tool for up to 200 × 20 ms =
    // 4 s until its first argument is the expected folder.
    for (int i = 0; i < 200; ++i) {
      args = tools.args("xdg-open");
      if (!args.empty() && fs::path(args[0]) == c.opened) break;
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(args, (std::vector<std::string>{c.opened.string()})) << c.subpath;
  }
}

TEST_F(Projects, WritingRoutesWaitForAProductsFolderMove) {
  const auto id = make_project("迁移");
  // While a products-folder move is marked running, every writing route, including open-folder and
  // uploads, must answer 409 before doing any work.
  state().migration.update(Json{{"status", "running"}});
  struct Case {
    std::string method, path, body;
  } cases[] = {
      {"POST", "/api/projects", R"({"topic_name": "新的"})"},
      {"DELETE", path_of(id), ""},
      {"DELETE", "/api/projects/trash/expired", ""},
      {"POST", path_of(id, "/restore"), ""},
      {"PATCH", path_of(id, "/pin"), "{}"},
      {"PATCH", path_of(id, "/order"), R"({"target_id": 1})"},
      {"POST", path_of(id, "/project-settings"), R"({"tavily_topic": "news"})"},
      {"POST", path_of(id, "/open-folder"), ""},
      {"POST", path_of(id, "/files/batch-delete"), R"({"relative_paths": ["brief.md"]})"},
      {"DELETE", path_of(id, "/files?relative_path=brief.md"), ""},
      {"POST", path_of(id, "/content"), R"({"content": "# 新"})"},
      {"POST", path_of(id, "/brief"), R"({"brief": "新"})"},
  };
  // The brief is written after the migration is marked running, so the later checks show that the
  // content and brief routes left the disk untouched.
  write_file(topic_dir("迁移") / "brief.md", "原样");
  for (const auto& c : cases) {
    auto response = call(c.method, c.path, c.body);
    EXPECT_EQ(response.status, 409) << c.method << " " << c.path;
    EXPECT_EQ(detail_of(response), "正在迁移产物目录，请等迁移完成后再操作") << c.path;
  }
  auto upload = this->upload(id, {{"files", "png", "a.png"}});
  EXPECT_EQ(upload.status, 409);
  state().migration.update(Json{{"status", "done"}, {"needs_restart", true}});
  // Once the move is done but needs a restart, writing routes still refuse, with a different
  // message.
  EXPECT_EQ(detail_of(create("新的")), "产物目录已迁移完成，请重启程序后再继续操作");

  // Nothing the refused requests asked for happened: the brief is unchanged, no content.md or
  // uploaded image exists, no project was added, and the pin never applied.
  EXPECT_EQ(read_file(topic_dir("迁移") / "brief.md"), "原样");
  EXPECT_FALSE(fs::exists(topic_dir("迁移") / "content.md"));
  EXPECT_FALSE(fs::exists(topic_dir("迁移") / "images/a.png"));
  EXPECT_EQ(state().db.list_projects().size(), 1u);
  EXPECT_EQ(json_of(call("GET", path_of(id)))["pinned"], 0);
}

// The list finds topic folders made in the file manager, however they come: a new folder with
// material, material written into a folder that was empty at the last listing, a row removed
// while its folder stayed. Between such changes it does not read the folders again.
TEST_F(Projects, TheListFindsFoldersMadeOutsideTheWorkbenchWhenTheyChange) {
  auto names = [&] {
    std::set<std::string> out;
    for (const auto& p : json_of(call("GET", "/api/projects")))
      out.insert(p.value("topic_name", ""));
    return out;
  };
  EXPECT_TRUE(names().empty());

  write_file(topic_dir("新文件夹") / "content.md", "# 新\n");
  std::filesystem::create_directories(topic_dir("空文件夹"));
  // A folder with no material is not a topic, so only the folder holding content.md is listed.
  EXPECT_EQ(names(), (std::set<std::string>{"新文件夹"}));

  write_file(topic_dir("空文件夹") / "brief.md", "后来写的素材");
  EXPECT_EQ(names(), (std::set<std::string>{"新文件夹", "空文件夹"}));

  sqlite::Connection db(state().db.file());
  // Deleting the row directly leaves its folder in place, and the next listing registers the
  // folder again.
  db.execute("DELETE FROM projects WHERE topic_name = ?", {std::string("新文件夹")});
  EXPECT_EQ(names(), (std::set<std::string>{"新文件夹", "空文件夹"}));
}

} // namespace
} // namespace tellvane::workbench
