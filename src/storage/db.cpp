/*
 * Keeps projects, their jobs and their release links in one SQLite file, and provides update_row,
 * which BatchStore uses too. init_db brings an older file up to the current shape: it rebuilds
 * projects when its definition lacks the composite uniqueness, applies the schema, adds the list
 * columns and creates the batch tables. Each method opens its own Connection, and writes run
 * inside a Transaction committed at the end. Projects are trashed by setting deleted_at rather
 * than removed, and the lists order them by pinned, then sort_order, where the smaller value comes
 * first.
 */
#include "storage/db.h"

#include "storage/batch_store.h"
#include "support/error.h"
#include "support/time_util.h"

#include <algorithm>
#include <set>

namespace tellvane::db {

namespace fs = std::filesystem;
using sqlite::Connection;
using sqlite::Transaction;
using sqlite::Value;

namespace {

// Every statement is IF NOT EXISTS, so on an existing file it only adds missing tables and
// indexes; an old projects table keeps its shape and gets its list columns from
// migrate_list_columns.
const char* const kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS projects (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  topic_name TEXT NOT NULL,
  template TEXT NOT NULL,
  created_at REAL NOT NULL,
  updated_at REAL NOT NULL,
  deleted_at REAL,
  sort_order REAL NOT NULL DEFAULT 0,
  pinned INTEGER NOT NULL DEFAULT 0,
  UNIQUE(template, topic_name)
);
CREATE TABLE IF NOT EXISTS jobs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  project_id INTEGER NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  status TEXT NOT NULL,
  steps TEXT NOT NULL,
  dry_run INTEGER NOT NULL DEFAULT 0,
  return_code INTEGER,
  started_at REAL,
  finished_at REAL,
  created_at REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_jobs_project_status ON jobs(project_id, status);
-- The lists' newest job per project.
CREATE INDEX IF NOT EXISTS idx_jobs_project_newest ON jobs(project_id, id DESC);
CREATE TABLE IF NOT EXISTS release_links (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  project_id INTEGER NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  platform TEXT NOT NULL,
  url TEXT NOT NULL,
  title TEXT,
  note TEXT,
  created_at REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_release_links_project ON release_links(project_id, created_at DESC);
)SQL";

// The status of the project's newest job, joined onto project rows for the lists.
const char* const kProjectWithLastJob = "SELECT p.*, (SELECT j.status FROM jobs j WHERE "
                                        "j.project_id = p.id ORDER BY j.id DESC LIMIT 1) "
                                        "AS last_job_status FROM projects p ";

// update_job may set only these; assignments throws an internal Error for any other name.
const std::set<std::string> kJobColumns = {"status", "started_at", "return_code", "finished_at"};
// A link's project_id, url and created_at cannot be changed through update_release_link.
const std::set<std::string> kReleaseLinkColumns = {"title", "note", "platform"};

std::int64_t as_id(const Record& r) {
  return r.at("id").get<std::int64_t>();
}

// Columns added to `projects` after its first shape, with their definitions.
struct AddedColumn {
  const char* name;
  const char* definition;
};
// Used both by the rebuild and by the ALTER TABLE path, so a column added to projects later is
// listed once here with the definition both paths apply.
constexpr AddedColumn kListColumns[] = {
    {"deleted_at", "REAL"},
    {"sort_order", "REAL NOT NULL DEFAULT 0"},
    {"pinned", "INTEGER NOT NULL DEFAULT 0"},
};

std::set<std::string> project_columns(Connection& c) {
  std::set<std::string> columns;
  for (const auto& row : c.query("PRAGMA table_info(projects)"))
    columns.insert(row["name"].get<std::string>());
  return columns;
}

// Does nothing when there is no projects table yet (a new file) or its stored CREATE statement
// already contains the exact text UNIQUE(template, topic_name), as written by kSchema and by the
// rebuild below.
void migrate_composite_uniqueness(Connection& c) {
  auto table =
      c.query_one("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'projects'");
  if (!table || !(*table)["sql"].is_string()) return;
  if ((*table)["sql"].get<std::string>().find("UNIQUE(template, topic_name)") != std::string::npos)
    return;
  // A table may have gained the list columns before it lost its single-column uniqueness; the
  // copy keeps them, or every trashed topic would come back and every pin and order be lost.
  const std::set<std::string> old_columns = project_columns(c);
  // The rebuilt table has the five original columns plus whichever list columns the old one had;
  // only those are copied.
  std::string definitions =
      "id INTEGER PRIMARY KEY AUTOINCREMENT, topic_name TEXT NOT NULL, "
      "template TEXT NOT NULL, created_at REAL NOT NULL, updated_at REAL NOT NULL";
  std::string copied = "id, topic_name, template, created_at, updated_at";
  for (const auto& column : kListColumns) {
    if (!old_columns.count(column.name))
      continue; // added below, like on any table that never had it
    definitions += std::string(", ") + column.name + " " + column.definition;
    copied += std::string(", ") + column.name;
  }
  // The new table is filled before the old one is dropped, all in one transaction. Ids are copied,
  // so jobs and links still point at the same projects. The copy fails if old rows share a
  // (template, topic_name) pair, since the new table forbids it.
  Transaction tx(c);
  c.exec("CREATE TABLE projects_new (" + definitions + ", UNIQUE(template, topic_name));" +
         "INSERT INTO projects_new (" + copied + ") SELECT " + copied + " FROM projects;" +
         "DROP TABLE projects;"
         "ALTER TABLE projects_new RENAME TO projects;");
  tx.commit();
}

// Runs after kSchema, so projects exists. Each list column the table lacks is added with its
// kListColumns definition; the NOT NULL columns carry a DEFAULT, which SQLite requires to add them
// to a table with rows.
void migrate_list_columns(Connection& c) {
  const std::set<std::string> columns = project_columns(c);
  Transaction tx(c);
  for (const auto& column : kListColumns)
    if (!columns.count(column.name))
      c.exec(std::string("ALTER TABLE projects ADD COLUMN ") + column.name + " " +
             column.definition);
  // Before there was a drag order, the list showed the most recently updated first.
  if (!columns.count("sort_order")) c.exec("UPDATE projects SET sort_order = -updated_at");
  tx.commit();
}

// Builds "a = ?, b = ?" in the iteration order of `columns` and appends each value to params in
// the same order, so placeholders and values line up; the caller appends the id for WHERE last. It
// throws at the first name outside `allowed`, so only listed column names are spliced into the
// statement.
std::string assignments(const Columns& columns, const std::set<std::string>& allowed,
                        std::vector<Value>& params) {
  std::string sql;
  for (const auto& [name, value] : columns) {
    if (!allowed.count(name)) throw Error(ErrorKind::internal, "unknown column " + name);
    sql += (sql.empty() ? "" : ", ") + name + " = ?";
    params.push_back(value);
  }
  return sql;
}

std::optional<Record> live_project(Connection& c, std::int64_t id) {
  return c.query_one("SELECT * FROM projects WHERE id = ? AND deleted_at IS NULL", {id});
}

} // namespace

// Empty columns is a no-op that opens no connection. Names are checked before the file is opened,
// so an unknown one throws without touching it. An id that matches no row updates nothing and
// raises nothing.
void update_row(const fs::path& file, const std::string& table,
                const std::set<std::string>& allowed, std::int64_t id, const Columns& columns) {
  if (columns.empty()) return;
  std::vector<Value> params;
  const std::string set = assignments(columns, allowed, params);
  params.push_back(id);
  Connection c(file);
  Transaction tx(c);
  c.execute("UPDATE " + table + " SET " + set + " WHERE id = ?", params);
  tx.commit();
}

ProjectDatabase::ProjectDatabase(fs::path file) : file_(std::move(file)) {}

// migrate_list_columns runs after kSchema, which creates projects on a new file, and after the
// rebuild, which may leave list columns out. The batch tables come last; nothing else of an older
// file changes.
void ProjectDatabase::init_db() {
  std::error_code ec;
  fs::create_directories(file_.parent_path(), ec);
  Connection c(file_);
  // WAL lets request threads read while a job thread writes; it stays set in the file.
  c.exec("PRAGMA journal_mode = WAL");
  migrate_composite_uniqueness(c);
  c.exec(kSchema);
  migrate_list_columns(c);
  // Databases from before batches existed get their tables here; nothing else of them changes.
  BatchStore::create_tables(c);
}

// Every job still queued or running becomes failed; a return code of -1 and a finish time of now
// are set only where none was recorded. Returns the number of jobs changed.
int ProjectDatabase::mark_orphan_jobs_failed() {
  Connection c(file_);
  Transaction tx(c);
  int changed =
      c.execute("UPDATE jobs SET status = 'failed', return_code = COALESCE(return_code, -1), "
                "finished_at = COALESCE(finished_at, ?) WHERE status IN ('queued', 'running')",
                {time_util::now_seconds()});
  tx.commit();
  return changed;
}

// Adds a row for each (channel, topic) pair not yet present, trashed ones included, and leaves
// existing rows alone, so a trashed project is not brought back. A conflict makes execute report
// 0, so only real inserts are counted: {("A","x"), ("A","x")} inserts one row and returns 1.
int ProjectDatabase::sync_projects_from_filesystem(
    const std::vector<std::pair<std::string, std::string>>& topics) {
  // Nothing to add opens no connection.
  if (topics.empty()) return 0;
  Connection c(file_);
  Transaction tx(c);
  const double now = time_util::now_seconds();
  int inserted = 0;
  for (const auto& [channel, topic] : topics)
    inserted +=
        c.execute("INSERT INTO projects (topic_name, template, created_at, updated_at, sort_order) "
                  "VALUES (?, ?, ?, ?, ?) ON CONFLICT(template, topic_name) DO NOTHING",
                  {topic, channel, now, now, -now});
  tx.commit();
  return inserted;
}

// Pairs of (template, topic_name), trashed projects included.
std::set<std::pair<std::string, std::string>> ProjectDatabase::project_identities() {
  Connection c(file_);
  std::set<std::pair<std::string, std::string>> out;
  for (const auto& row : c.query("SELECT template, topic_name FROM projects"))
    out.emplace(row.at("template").get<std::string>(), row.at("topic_name").get<std::string>());
  return out;
}

std::int64_t ProjectDatabase::count_projects() {
  Connection c(file_);
  auto row = c.query_one("SELECT COUNT(*) AS n FROM projects");
  return row ? row->at("n").get<std::int64_t>() : 0;
}

// New projects get sort_order -now, so the newest sorts first among the unpinned until dragged.
// For an existing pair, even a trashed one, only updated_at changes and that row is returned;
// deleted_at, sort_order and pinned stay.
Record ProjectDatabase::create_project(const std::string& topic_name,
                                       const std::string& template_key) {
  Connection c(file_);
  Transaction tx(c);
  const double now = time_util::now_seconds();
  auto row =
      c.query_one("INSERT INTO projects (topic_name, template, created_at, updated_at, sort_order) "
                  "VALUES (?, ?, ?, ?, ?) ON CONFLICT(template, topic_name) DO UPDATE SET "
                  "updated_at = excluded.updated_at RETURNING *",
                  {topic_name, template_key, now, now, -now});
  tx.commit();
  return *row;
}

// Pinned first, then ascending sort_order, then newest updated_at, then higher id. last_job_status
// is NULL for a project without jobs.
std::vector<Record> ProjectDatabase::list_projects() {
  Connection c(file_);
  return c.query(std::string(kProjectWithLastJob) +
                 "WHERE p.deleted_at IS NULL ORDER BY p.pinned DESC, p.sort_order ASC, "
                 "p.updated_at DESC, p.id DESC");
}

std::optional<Record> ProjectDatabase::get_project(std::int64_t id, bool include_deleted) {
  Connection c(file_);
  return c.query_one(include_deleted ? "SELECT * FROM projects WHERE id = ?"
                                     : "SELECT * FROM projects WHERE id = ? AND deleted_at IS NULL",
                     {id});
}

std::optional<Record> ProjectDatabase::get_project_by_identity(const std::string& topic_name,
                                                               const std::string& template_key,
                                                               bool include_deleted) {
  Connection c(file_);
  return c.query_one(std::string("SELECT * FROM projects WHERE topic_name = ? AND template = ?") +
                         (include_deleted ? "" : " AND deleted_at IS NULL"),
                     {topic_name, template_key});
}

std::vector<Record> ProjectDatabase::list_deleted_projects() {
  Connection c(file_);
  return c.query(std::string(kProjectWithLastJob) +
                 "WHERE p.deleted_at IS NOT NULL ORDER BY p.deleted_at DESC, p.id DESC");
}

// Oldest deletion first; the cutoff is inclusive, so a project deleted exactly at `cutoff` is
// listed.
std::vector<Record> ProjectDatabase::list_deleted_projects_before(double cutoff) {
  Connection c(file_);
  return c.query("SELECT * FROM projects WHERE deleted_at IS NOT NULL AND deleted_at <= ? "
                 "ORDER BY deleted_at ASC, id ASC",
                 {cutoff});
}

// Only a live project is trashed; a second call matches no row and returns nullopt. Pinned is
// cleared on the way in, so a restored project comes back unpinned.
std::optional<Record> ProjectDatabase::move_project_to_trash(std::int64_t id) {
  Connection c(file_);
  Transaction tx(c);
  const double now = time_util::now_seconds();
  auto row = c.query_one("UPDATE projects SET deleted_at = ?, pinned = 0, updated_at = ? "
                         "WHERE id = ? AND deleted_at IS NULL RETURNING *",
                         {now, now, id});
  tx.commit();
  return row;
}

// Returns the project to the top of its channel's unpinned rows with sort_order -now; nullopt when
// it is missing or not in the trash.
std::optional<Record> ProjectDatabase::restore_project(std::int64_t id) {
  Connection c(file_);
  Transaction tx(c);
  const double now = time_util::now_seconds();
  auto row = c.query_one("UPDATE projects SET deleted_at = NULL, sort_order = ?, updated_at = ? "
                         "WHERE id = ? AND deleted_at IS NOT NULL RETURNING *",
                         {-now, now, id});
  tx.commit();
  return row;
}

// Pinning an unpinned project sets sort_order one below the smallest of its channel's live
// projects, so it leads the pinned ones: a smallest of -1700.5 gives -1701.5, and a NULL MIN gives
// -1. Unpinning, or pinning a pinned one, keeps sort_order.
std::optional<Record> ProjectDatabase::set_project_pinned(std::int64_t id, bool pinned) {
  Connection c(file_);
  Transaction tx(c);
  auto row = live_project(c, id);
  if (!row) return std::nullopt;
  double sort_order = (*row)["sort_order"].get<double>();
  if (pinned && (*row)["pinned"].get<std::int64_t>() == 0) {
    auto smallest = c.query_one(
        "SELECT MIN(sort_order) AS m FROM projects WHERE template = ? AND deleted_at IS NULL",
        {(*row)["template"].get<std::string>()});
    const double minimum =
        (smallest && (*smallest)["m"].is_number()) ? (*smallest)["m"].get<double>() : 0.0;
    sort_order = minimum - 1;
  }
  auto updated = c.query_one(
      "UPDATE projects SET pinned = ?, sort_order = ?, updated_at = ? WHERE id = ? RETURNING *",
      {std::int64_t{pinned ? 1 : 0}, sort_order, time_util::now_seconds(), id});
  tx.commit();
  return updated;
}

// Moves `id` before or after `target_id` within one partition: same channel, same pinned state,
// both live. The partition is read without the moved row, the moved id is inserted beside the
// target, and every row is renumbered 0, 1, 2... Example: [A, B, C] with C moved before A becomes
// [C, A, B] with sort_order 0, 1, 2.
std::vector<Record> ProjectDatabase::reorder_project(std::int64_t id, std::int64_t target_id,
                                                     const std::string& position) {
  if (position != "before" && position != "after")
    throw Error(ErrorKind::invalid, "position must be before or after");
  Connection c(file_);
  Transaction tx(c);
  auto moved = live_project(c, id);
  auto target = live_project(c, target_id);
  if (!moved || !target) throw Error(ErrorKind::not_found, "project not found");
  if ((*moved)["template"] != (*target)["template"])
    throw Error(ErrorKind::invalid, "projects must belong to the same template");
  if ((*moved)["pinned"] != (*target)["pinned"])
    throw Error(ErrorKind::invalid, "pinned and unpinned projects cannot be mixed by dragging");

  const char* partition_sql =
      "SELECT * FROM projects WHERE template = ? AND pinned = ? AND deleted_at IS NULL "
      "ORDER BY sort_order ASC, updated_at DESC, id DESC";
  const std::vector<Value> partition_params{(*moved)["template"].get<std::string>(),
                                            (*moved)["pinned"].get<std::int64_t>()};
  std::vector<std::int64_t> order;
  for (const auto& row : c.query(partition_sql, partition_params))
    if (as_id(row) != id) order.push_back(as_id(row));
  auto at = std::find(order.begin(), order.end(), target_id);
  // Reached when target_id equals id, because the moved row was left out of `order`.
  if (at == order.end()) throw Error(ErrorKind::invalid, "target project is not in the same list");
  if (position == "after") ++at;
  order.insert(at, id);

  // Every row of the partition gets the same updated_at, and the small sort_order values replace
  // the negative timestamps for the whole partition.
  const double now = time_util::now_seconds();
  for (std::size_t i = 0; i < order.size(); ++i)
    c.execute("UPDATE projects SET sort_order = ?, updated_at = ? WHERE id = ?",
              {static_cast<double>(i), now, order[i]});
  // Re-read inside the transaction so the caller gets the partition in its new order.
  auto partition = c.query(partition_sql, partition_params);
  tx.commit();
  return partition;
}

// Removes jobs and links before the project row, in one transaction, whether or not the project is
// in the trash.
void ProjectDatabase::delete_project_row(std::int64_t id) {
  Connection c(file_);
  Transaction tx(c);
  c.execute("DELETE FROM jobs WHERE project_id = ?", {id});
  c.execute("DELETE FROM release_links WHERE project_id = ?", {id});
  c.execute("DELETE FROM projects WHERE id = ?", {id});
  tx.commit();
}

std::vector<Record> ProjectDatabase::list_projects_by_template(const std::string& template_key,
                                                               bool include_deleted) {
  Connection c(file_);
  return c.query(std::string("SELECT * FROM projects WHERE template = ?") +
                     (include_deleted ? "" : " AND deleted_at IS NULL") + " ORDER BY id",
                 {template_key});
}

// Jobs and links go first, because the subquery that finds them by template returns nothing once
// the projects are gone. The count is of project rows only.
int ProjectDatabase::delete_projects_by_template(const std::string& template_key) {
  Connection c(file_);
  Transaction tx(c);
  c.execute("DELETE FROM jobs WHERE project_id IN (SELECT id FROM projects WHERE template = ?)",
            {template_key});
  // Links go too, so no row is left pointing at a project that no longer exists.
  c.execute(
      "DELETE FROM release_links WHERE project_id IN (SELECT id FROM projects WHERE template = ?)",
      {template_key});
  int deleted = c.execute("DELETE FROM projects WHERE template = ?", {template_key});
  tx.commit();
  return deleted;
}

// Inserts as queued without checking for an active job; create_job_if_idle is the variant that
// refuses.
Record ProjectDatabase::create_job(std::int64_t project_id, const std::string& steps,
                                   bool dry_run) {
  Connection c(file_);
  Transaction tx(c);
  auto row =
      c.query_one("INSERT INTO jobs (project_id, status, steps, dry_run, created_at) "
                  "VALUES (?, 'queued', ?, ?, ?) RETURNING *",
                  {project_id, steps, std::int64_t{dry_run ? 1 : 0}, time_util::now_seconds()});
  tx.commit();
  return *row;
}

// nullopt when the project already has a queued or running job; the early return leaves the
// transaction uncommitted with nothing written.
std::optional<Record> ProjectDatabase::create_job_if_idle(std::int64_t project_id,
                                                          const std::string& steps, bool dry_run) {
  Connection c(file_);
  Transaction tx(
      c); // BEGIN IMMEDIATE: the test and the insert cannot interleave with another writer
  if (c.query_one(
          "SELECT 1 FROM jobs WHERE project_id = ? AND status IN ('queued', 'running') LIMIT 1",
          {project_id}))
    return std::nullopt;
  auto row =
      c.query_one("INSERT INTO jobs (project_id, status, steps, dry_run, created_at) "
                  "VALUES (?, 'queued', ?, ?, ?) RETURNING *",
                  {project_id, steps, std::int64_t{dry_run ? 1 : 0}, time_util::now_seconds()});
  tx.commit();
  return row;
}

void ProjectDatabase::update_job(std::int64_t job_id, const Columns& columns) {
  update_row(file_, "jobs", kJobColumns, job_id, columns);
}

std::optional<Record> ProjectDatabase::get_job(std::int64_t job_id) {
  Connection c(file_);
  return c.query_one("SELECT * FROM jobs WHERE id = ?", {job_id});
}

// Newest by id, not by created_at.
std::optional<Record> ProjectDatabase::get_latest_job(std::int64_t project_id) {
  Connection c(file_);
  return c.query_one("SELECT * FROM jobs WHERE project_id = ? ORDER BY id DESC LIMIT 1",
                     {project_id});
}

// Active means queued or running, the same test create_job_if_idle makes.
bool ProjectDatabase::has_active_job(std::int64_t project_id) {
  Connection c(file_);
  return c
      .query_one(
          "SELECT 1 FROM jobs WHERE project_id = ? AND status IN ('queued', 'running') LIMIT 1",
          {project_id})
      .has_value();
}

bool ProjectDatabase::has_any_active_job() {
  Connection c(file_);
  return c.query_one("SELECT 1 FROM jobs WHERE status IN ('queued', 'running') LIMIT 1")
      .has_value();
}

std::vector<Record> ProjectDatabase::list_release_links(std::int64_t project_id) {
  Connection c(file_);
  return c.query(
      "SELECT * FROM release_links WHERE project_id = ? ORDER BY created_at DESC, id DESC",
      {project_id});
}

// An absent title or note is stored as NULL; an empty string is stored as an empty string.
Record ProjectDatabase::create_release_link(std::int64_t project_id, const std::string& platform,
                                            const std::string& url,
                                            const std::optional<std::string>& title,
                                            const std::optional<std::string>& note) {
  auto optional_text = [](const std::optional<std::string>& v) -> Value {
    if (v) return *v;
    return nullptr;
  };
  Connection c(file_);
  Transaction tx(c);
  auto row =
      c.query_one("INSERT INTO release_links (project_id, platform, url, title, note, created_at) "
                  "VALUES (?, ?, ?, ?, ?, ?) RETURNING *",
                  {project_id, platform, url, optional_text(title), optional_text(note),
                   time_util::now_seconds()});
  tx.commit();
  return *row;
}

// The first link with exactly that URL, by lowest id; the URL is compared as given.
std::optional<Record> ProjectDatabase::find_release_link_by_url(std::int64_t project_id,
                                                                const std::string& url) {
  Connection c(file_);
  return c.query_one(
      "SELECT * FROM release_links WHERE project_id = ? AND url = ? ORDER BY id LIMIT 1",
      {project_id, url});
}

// Empty columns changes nothing and returns the current row. Either way, nullopt when the link
// does not exist.
std::optional<Record> ProjectDatabase::update_release_link(std::int64_t link_id,
                                                           const Columns& columns) {
  if (columns.empty()) return get_release_link(link_id);
  std::vector<Value> params;
  const std::string set = assignments(columns, kReleaseLinkColumns, params);
  params.push_back(link_id);
  Connection c(file_);
  Transaction tx(c);
  auto row = c.query_one("UPDATE release_links SET " + set + " WHERE id = ? RETURNING *", params);
  tx.commit();
  return row;
}

std::optional<Record> ProjectDatabase::get_release_link(std::int64_t link_id) {
  Connection c(file_);
  return c.query_one("SELECT * FROM release_links WHERE id = ?", {link_id});
}

// true only when a row was removed; an unknown id gives false.
bool ProjectDatabase::delete_release_link(std::int64_t link_id) {
  Connection c(file_);
  Transaction tx(c);
  bool removed = c.execute("DELETE FROM release_links WHERE id = ?", {link_id}) > 0;
  tx.commit();
  return removed;
}

} // namespace tellvane::db
