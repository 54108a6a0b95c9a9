/*
 * Tests ProjectDatabase against a real SQLite file in a temporary folder: schema setup and
 * migration, project uniqueness per channel and topic, trash and restore, pinning, drag
 * reordering, jobs and release links. The Database fixture opens data/app.db and runs init_db
 * before each test, with helpers that create a project and list live ids in display order.
 * Migration tests first build an older projects table with raw SQL and close that connection, then
 * open ProjectDatabase and run init_db over it. Rows come back as JSON objects keyed by column
 * name.
 */
#include "common/temp_dir.h"
#include "storage/db.h"
#include "support/error.h"
#include "support/sqlite.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <tuple>

namespace tellvane::db {
namespace {

using testing::TempDir;

class Database : public ::testing::Test {
protected:
  // init_db runs before any test body touches the database.
  Database() : db_(dir_ / "data/app.db") { db_.init_db(); }
  // Creates a project in the given channel, "频道" by default, and returns only its id.
  std::int64_t create(const std::string& topic, const std::string& channel = "频道") {
    return db_.create_project(topic, channel)["id"].get<std::int64_t>();
  }
  std::vector<std::int64_t> listed_ids() {
    std::vector<std::int64_t> ids;
    for (const auto& row : db_.list_projects())
      ids.push_back(row["id"].get<std::int64_t>());
    return ids;
  }
  TempDir dir_;
  ProjectDatabase db_;
};

// A second init_db must leave sqlite_master unchanged, and the projects table must carry
// uniqueness over the channel and topic pair.
TEST_F(Database, StartUpTwiceChangesNothing) {
  sqlite::Connection c(dir_ / "data/app.db");
  auto before = c.query("SELECT name, sql FROM sqlite_master ORDER BY name");
  db_.init_db();
  EXPECT_EQ(c.query("SELECT name, sql FROM sqlite_master ORDER BY name"), before);
  EXPECT_NE(c.query_one("SELECT sql FROM sqlite_master WHERE name = 'projects'")
                ->at("sql")
                .get<std::string>()
                .find("UNIQUE(template, topic_name)"),
            std::string::npos);
}

// In the old table the topic alone is unique and there is no sort_order. Migration sets sort_order
// to minus updated_at, so 300, 200 and 100 give order 2, 3, 1. Ids survive, so the job for project
// 2 still appears as its last status.
TEST(DatabaseMigration, OldSchemaGainsCompositeUniquenessAndListColumnsKeepingOrder) {
  TempDir dir;
  {
    sqlite::Connection c(dir / "app.db");
    c.exec("CREATE TABLE projects (id INTEGER PRIMARY KEY AUTOINCREMENT, topic_name TEXT NOT NULL "
           "UNIQUE, "
           "template TEXT NOT NULL, created_at REAL NOT NULL, updated_at REAL NOT NULL);"
           "INSERT INTO projects VALUES (1, 'a', 'x', 1, 100), (2, 'b', 'x', 1, 300), (3, 'c', "
           "'y', 1, 200);"
           "CREATE TABLE jobs (id INTEGER PRIMARY KEY AUTOINCREMENT, project_id INTEGER NOT NULL, "
           "status TEXT NOT NULL, "
           "steps TEXT NOT NULL, dry_run INTEGER NOT NULL DEFAULT 0, return_code INTEGER, "
           "started_at REAL, "
           "finished_at REAL, created_at REAL NOT NULL);"
           "INSERT INTO jobs (project_id, status, steps, created_at) VALUES (2, 'succeeded', "
           "'full', 1);");
  }
  ProjectDatabase db(dir / "app.db");
  db.init_db();
  std::vector<std::pair<std::int64_t, double>> rows;
  for (const auto& row : db.list_projects())
    rows.emplace_back(row["id"].get<std::int64_t>(), row["sort_order"].get<double>());
  EXPECT_EQ(rows, (std::vector<std::pair<std::int64_t, double>>{{2, -300}, {3, -200}, {1, -100}}));
  EXPECT_EQ(db.list_projects()[0]["last_job_status"], "succeeded")
      << "ids kept, so jobs still match";
  // This would fail under the old topic-only uniqueness.
  db.create_project("a", "y"); // the same topic name in another channel is now allowed
  EXPECT_EQ(db.list_projects().size(), 4u);
}

// When the old table already has deleted_at, sort_order and pinned, migration copies them. Live
// rows order 2, 4, 1 by their own values 5, 6 and 7. Project 3, deleted at 50, appears only in the
// trash.
TEST(DatabaseMigration, CompositeUniquenessKeepsTrashPinAndOrderOfAnOldTableThatHadThem) {
  TempDir dir;
  {
    sqlite::Connection c(dir / "app.db");
    c.exec("CREATE TABLE projects (id INTEGER PRIMARY KEY AUTOINCREMENT, topic_name TEXT NOT NULL "
           "UNIQUE, "
           "template TEXT NOT NULL, created_at REAL NOT NULL, updated_at REAL NOT NULL, deleted_at "
           "REAL, "
           "sort_order REAL NOT NULL DEFAULT 0, pinned INTEGER NOT NULL DEFAULT 0);"
           "INSERT INTO projects VALUES (1, 'a', 'x', 1, 100, NULL, 7, 0), (2, 'b', 'x', 1, 300, "
           "NULL, 5, 1), "
           "(3, 'c', 'y', 1, 200, 50, -200, 0), (4, 'd', 'y', 1, 400, NULL, 6, 0);");
  }
  ProjectDatabase db(dir / "app.db");
  db.init_db();
  std::vector<std::tuple<std::int64_t, double, std::int64_t>> live;
  for (const auto& row : db.list_projects())
    live.emplace_back(row["id"].get<std::int64_t>(), row["sort_order"].get<double>(),
                      row["pinned"].get<std::int64_t>());
  // The user's own order and pin, not one rebuilt from the update times.
  EXPECT_EQ(live, (std::vector<std::tuple<std::int64_t, double, std::int64_t>>{
                      {2, 5, 1}, {4, 6, 0}, {1, 7, 0}}));
  const auto trash = db.list_deleted_projects();
  ASSERT_EQ(trash.size(), 1u);
  EXPECT_EQ(trash[0]["id"], 3);
  EXPECT_EQ(trash[0]["deleted_at"], 50.0);
  db.create_project("a", "y");
}

// Creating an existing channel and topic pair again returns the same row with a newer updated_at
// and an unchanged sort_order. The same topic in another channel is a second row, hence two. The
// sleep lets the clock move.
TEST_F(Database, SamePairTwiceRefreshesTheRowOnly) {
  auto first = db_.create_project("话题", "甲");
  db_.create_project("话题", "乙");
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto again = db_.create_project("话题", "甲");
  EXPECT_EQ(again["id"], first["id"]);
  EXPECT_GT(again["updated_at"].get<double>(), first["updated_at"].get<double>());
  EXPECT_EQ(again["sort_order"], first["sort_order"]);
  EXPECT_EQ(db_.list_projects().size(), 2u);
}

// Sync receives channel and topic pairs and returns how many it inserted. The trashed pair counts
// as known, so it stays trashed, and the repeated new pair adds nothing.
TEST_F(Database, SyncInsertsOnlyUnknownPairsAndNeverRevivesTrash) {
  const auto trashed = create("旧话题");
  db_.move_project_to_trash(trashed);
  EXPECT_EQ(db_.sync_projects_from_filesystem({}), 0);
  EXPECT_EQ(db_.sync_projects_from_filesystem(
                {{"频道", "旧话题"}, {"频道", "新话题"}, {"别的", "新话题"}}),
            2);
  EXPECT_EQ(db_.sync_projects_from_filesystem({{"频道", "新话题"}}), 0);
  EXPECT_FALSE(db_.get_project(trashed));
  EXPECT_EQ(db_.list_projects().size(), 2u);
}

// Trashing clears the pin, and a second trash returns false; get_project with the extra flag still
// sees trashed rows. A restored project lists ahead of the newer b, and restoring twice returns
// false.
TEST_F(Database, TrashClearsThePinAndRestoreComesBackFirstUnpinned) {
  const auto a = create("a");
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto b = create("b");
  db_.set_project_pinned(a, true);
  EXPECT_TRUE(db_.move_project_to_trash(a));
  EXPECT_FALSE(db_.move_project_to_trash(a)) << "already trashed";
  EXPECT_EQ(db_.get_project(a, true)->at("pinned"), 0);
  EXPECT_EQ(db_.list_deleted_projects().size(), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(db_.restore_project(a));
  EXPECT_FALSE(db_.restore_project(a)) << "already live";
  EXPECT_EQ(listed_ids(), (std::vector<std::int64_t>{a, b}));
}

// After the reorder a and b hold 0 and 1, so pinning b gives min(0, 1) - 1 = -1. Pinning it again
// stays at -1 instead of -2, unpinning keeps the value, and an unknown id gives an empty result.
TEST_F(Database, PinningTakesTheSmallestSortOrderMinusOne) {
  const auto a = create("a"), b = create("b");
  db_.reorder_project(a, b, "before"); // sort orders become 0 and 1
  auto pinned = db_.set_project_pinned(b, true);
  EXPECT_EQ((*pinned)["sort_order"], -1.0);
  auto again = db_.set_project_pinned(b, true);
  EXPECT_EQ((*again)["sort_order"], -1.0) << "re-pinning keeps the place";
  auto unpinned = db_.set_project_pinned(b, false);
  EXPECT_EQ((*unpinned)["sort_order"], -1.0);
  EXPECT_FALSE(db_.set_project_pinned(999, true));
}

// Newest first gives c, b, a. Moving c after a renumbers the whole channel partition from 0, so b,
// a, c take 0, 1 and 2, and the call returns that partition.
TEST_F(Database, DragReorderNumbersThePartition) {
  const auto a = create("a"), b = create("b"), c = create("c"); // newest first: c b a
  EXPECT_EQ(listed_ids(), (std::vector<std::int64_t>{c, b, a}));
  auto partition = db_.reorder_project(c, a, "after");
  ASSERT_EQ(partition.size(), 3u);
  EXPECT_EQ(listed_ids(), (std::vector<std::int64_t>{b, a, c}));
  EXPECT_EQ(partition[2]["sort_order"], 2.0);
  db_.reorder_project(c, b, "before");
  EXPECT_EQ(listed_ids(), (std::vector<std::int64_t>{c, b, a}));
}

// Each refusal has its own kind and message, checked exactly. Targeting itself is only checked for
// its kind, and the list must be unchanged after all attempts.
TEST_F(Database, DragReorderRefusalsAreDistinguishableAndChangeNothing) {
  const auto a = create("a"), b = create("b"), other = create("x", "别的频道"),
             pinned = create("p");
  db_.set_project_pinned(pinned, true);
  const auto before = db_.list_projects();
  struct Case {
    std::int64_t id, target;
    const char* position;
    ErrorKind kind;
    const char* message;
  } cases[] = {
      {a, b, "middle", ErrorKind::invalid, "position must be before or after"},
      {a, 999, "before", ErrorKind::not_found, "project not found"},
      {a, other, "before", ErrorKind::invalid, "projects must belong to the same template"},
      {a, pinned, "after", ErrorKind::invalid,
       "pinned and unpinned projects cannot be mixed by dragging"},
      {a, a, "before", ErrorKind::invalid, nullptr},
  };
  for (const auto& c : cases) {
    try {
      db_.reorder_project(c.id, c.target, c.position);
      ADD_FAILURE() << "expected a refusal for " << c.position;
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), c.kind);
      if (c.message) {
        EXPECT_STREQ(e.what(), c.message);
      }
    }
  }
  EXPECT_EQ(db_.list_projects(), before);
}

// Both unfinished jobs count, including the one left at its initial status. Each becomes failed
// with return_code -1 and gets a finished_at only if it had none, so the recorded 5.0 stays. The
// succeeded job is untouched.
TEST_F(Database, OrphanJobsFailAtStartUpKeepingWhatWasRecorded) {
  const auto p = create("a");
  const auto running = db_.create_job(p, "full")["id"].get<std::int64_t>();
  db_.update_job(running, {{"status", std::string("running")}});
  const auto queued = db_.create_job(p, "audio")["id"].get<std::int64_t>();
  db_.update_job(queued, {{"finished_at", 5.0}});
  const auto done = db_.create_job(p, "video")["id"].get<std::int64_t>();
  db_.update_job(done, {{"status", std::string("succeeded")}, {"return_code", std::int64_t{0}}});

  EXPECT_EQ(db_.mark_orphan_jobs_failed(), 2);
  EXPECT_EQ(db_.get_job(running)->at("status"), "failed");
  EXPECT_EQ(db_.get_job(running)->at("return_code"), -1);
  EXPECT_TRUE(db_.get_job(running)->at("finished_at").is_number());
  EXPECT_EQ(db_.get_job(queued)->at("finished_at"), 5.0);
  EXPECT_EQ(db_.get_job(done)->at("status"), "succeeded");
  EXPECT_FALSE(db_.has_any_active_job());
}

// Eight threads race create_job_if_idle on one project. Exactly one may win, so the idle check and
// the insert have to act as one step.
TEST_F(Database, OnlyOneOfManySimultaneousStartsCreatesAJob) {
  const auto p = create("a");
  std::atomic<int> created{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      if (db_.create_job_if_idle(p, "full")) ++created;
    });
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(created.load(), 1);
  EXPECT_TRUE(db_.has_active_job(p));
}

// Deleting by channel removes its two projects together with their jobs and release links, and
// returns that count; an unknown channel gives 0. delete_project_row also takes the project's
// links.
TEST_F(Database, DeletingAProjectOrChannelTakesItsRowsWithIt) {
  const auto a = create("a", "甲"), b = create("b", "甲"), keep = create("c", "乙");
  db_.create_job(a, "full");
  db_.create_release_link(b, "bilibili", "https://b23.tv/x");
  db_.create_release_link(keep, "other", "https://example.com");
  EXPECT_EQ(db_.delete_projects_by_template("甲"), 2);
  EXPECT_EQ(db_.delete_projects_by_template("无此频道"), 0);
  EXPECT_FALSE(db_.get_latest_job(a));
  EXPECT_TRUE(db_.list_release_links(b).empty());
  db_.delete_project_row(keep);
  EXPECT_TRUE(db_.list_release_links(keep).empty());
  EXPECT_TRUE(db_.list_projects().empty());
}

// Title is optional and note starts null. URL lookup is exact, so a change of case misses. An
// update changes only the fields given, and deleting twice returns true then false.
TEST_F(Database, ReleaseLinksRoundTrip) {
  const auto p = create("a");
  auto link = db_.create_release_link(p, "douyin", "https://v.douyin.com/x", std::string("标题"));
  EXPECT_TRUE(link["note"].is_null());
  EXPECT_EQ(db_.find_release_link_by_url(p, "https://v.douyin.com/x")->at("id"), link["id"]);
  EXPECT_FALSE(db_.find_release_link_by_url(p, "https://v.douyin.com/X"));
  auto changed = db_.update_release_link(link["id"], {{"note", std::string("备注")}});
  EXPECT_EQ((*changed)["note"], "备注");
  EXPECT_EQ((*changed)["title"], "标题");
  EXPECT_TRUE(db_.delete_release_link(link["id"]));
  EXPECT_FALSE(db_.delete_release_link(link["id"]));
}

} // namespace
} // namespace tellvane::db
