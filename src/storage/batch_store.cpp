/*
 * Keeps batches of topics and what became of each topic in two SQLite tables. Each call opens its
 * own Connection to the database file, and any write whose steps must agree runs inside one
 * Transaction. create_batch decides at insert time whether the new batch runs at once or waits,
 * and promote_next_batch later moves the longest-waiting batch to "running" once none runs. Every
 * read that returns a batch goes through with_topics, which adds the ordered topic rows. Column
 * updates go through the shared update_row with a per-table allow-list.
 */
#include "storage/batch_store.h"

#include "support/error.h"
#include "support/time_util.h"

#include <set>

namespace tellvane::db {

namespace fs = std::filesystem;
using sqlite::Connection;
using sqlite::Transaction;
using sqlite::Value;

namespace {

// The topic keeps its name and channel as they were when the batch was made: the morning report
// still reads after the topic was renamed away or deleted.
const char* const kBatchSchema = R"SQL(
CREATE TABLE IF NOT EXISTS batches (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  status TEXT NOT NULL,
  steps TEXT NOT NULL,
  created_at REAL NOT NULL,
  queued_at REAL NOT NULL,
  started_at REAL,
  finished_at REAL,
  dismissed_at REAL
);
CREATE TABLE IF NOT EXISTS batch_topics (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  batch_id INTEGER NOT NULL REFERENCES batches(id) ON DELETE CASCADE,
  position INTEGER NOT NULL,
  project_id INTEGER NOT NULL,
  topic_name TEXT NOT NULL,
  template TEXT NOT NULL,
  status TEXT NOT NULL,
  steps TEXT,
  reason TEXT,
  error TEXT,
  hint TEXT,
  job_id INTEGER,
  retries INTEGER NOT NULL DEFAULT 0,
  started_at REAL,
  finished_at REAL,
  UNIQUE(batch_id, position)
);
CREATE INDEX IF NOT EXISTS idx_batch_topics_batch ON batch_topics(batch_id, position);
CREATE INDEX IF NOT EXISTS idx_batch_topics_status ON batch_topics(status, project_id);
)SQL";

// The only batch columns update_batch may set; update_row throws an internal Error for any other
// name, so a column added to the schema stays read-only until it is listed here.
const std::set<std::string> kBatchColumns = {"status", "queued_at", "started_at", "finished_at",
                                             "dismissed_at"};
// Same rule for topics: batch_id, position, project_id, topic_name and template are absent, so a
// topic's place and identity stay as create_batch wrote them.
const std::set<std::string> kTopicColumns = {
    "status", "steps", "reason", "error", "hint", "job_id", "retries", "started_at", "finished_at"};

// Takes the batch by value and returns it with a "topics" member holding that batch's topic rows
// sorted by position, so callers see them in creation order (0, 1, 2, ...). The record must carry
// an integer "id".
Record with_topics(Connection& c, Record batch) {
  batch["topics"] = c.query("SELECT * FROM batch_topics WHERE batch_id = ? ORDER BY position",
                            {batch.at("id").get<std::int64_t>()});
  return batch;
}

} // namespace

BatchStore::BatchStore(fs::path file) : file_(std::move(file)) {}

// Every statement is IF NOT EXISTS, so running this on a database that already has the tables
// changes nothing.
void BatchStore::create_tables(Connection& c) {
  c.exec(kBatchSchema);
}

Record BatchStore::create_batch(const std::string& steps,
                                const std::vector<NewBatchTopic>& topics) {
  Connection c(file_);
  Transaction tx(c);
  // One timestamp serves created_at, queued_at, a running batch's started_at and each skipped
  // topic's finished_at, so these compare equal.
  const double now = time_util::now_seconds();
  // Batches run one after another, in the order they were made: two at once would share the
  // image and video slots and each take twice as long, and a creator who adds an evening's
  // second list expects it to follow the first.
  const bool others = c.query_one("SELECT id FROM batches WHERE status IN ('running', 'queued') "
                                  "LIMIT 1")
                          .has_value();
  // A running batch gets started_at now and a queued one NULL, filled in later by
  // promote_next_batch. Only running and queued batches count as others: with batch 4 paused and
  // nothing else open, a new batch starts "running" at once.
  auto batch = c.query_one("INSERT INTO batches (status, steps, created_at, queued_at, started_at) "
                           "VALUES (?, ?, ?, ?, ?) RETURNING *",
                           {std::string(others ? "queued" : "running"), steps, now, now,
                            others ? Value(nullptr) : Value(now)});
  const std::int64_t id = batch->at("id").get<std::int64_t>();
  // Positions count from 0 in the order of `topics`; with UNIQUE(batch_id, position) each slot is
  // distinct and the report order fixed.
  std::int64_t position = 0;
  for (const auto& topic : topics) {
    const bool skipped = topic.status == "skipped";
    // A skipped topic is finished at creation; a queued one gets finished_at only when it ends. An
    // empty reason is stored as NULL, not as an empty string.
    c.execute("INSERT INTO batch_topics (batch_id, position, project_id, topic_name, template, "
              "status, reason, finished_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
              {id, position++, topic.project_id, topic.topic_name, topic.template_key, topic.status,
               topic.reason.empty() ? Value(nullptr) : Value(topic.reason),
               skipped ? Value(now) : Value(nullptr)});
  }
  // The topics are read inside the transaction, so the returned record holds exactly the rows just
  // inserted.
  Record out = with_topics(c, *batch);
  tx.commit();
  return out;
}

std::optional<Record> BatchStore::get_batch(std::int64_t id) {
  Connection c(file_);
  auto batch = c.query_one("SELECT * FROM batches WHERE id = ?", {id});
  if (!batch) return std::nullopt;
  return with_topics(c, *batch);
}

std::vector<Record> BatchStore::list_batches() {
  Connection c(file_);
  std::vector<Record> out;
  // Newest first by id; each batch costs one more query for its topics.
  for (auto& batch : c.query("SELECT * FROM batches ORDER BY id DESC"))
    out.push_back(with_topics(c, std::move(batch)));
  return out;
}

std::optional<Record> BatchStore::running_batch() {
  Connection c(file_);
  // Should several rows be running, the one with the lowest id is returned.
  auto batch = c.query_one("SELECT * FROM batches WHERE status = 'running' ORDER BY id LIMIT 1");
  if (!batch) return std::nullopt;
  return with_topics(c, *batch);
}

std::optional<Record> BatchStore::promote_next_batch() {
  Connection c(file_);
  Transaction tx(c);
  // The running check and the promotion share one transaction. Returning here leaves it
  // uncommitted, which loses nothing because nothing was written yet.
  if (c.query_one("SELECT id FROM batches WHERE status = 'running' LIMIT 1")) return std::nullopt;
  // Longest wait first by queued_at, ties broken by lower id; update_batch may set queued_at,
  // which moves a batch within this line.
  auto next = c.query_one("SELECT id FROM batches WHERE status = 'queued' "
                          "ORDER BY queued_at, id LIMIT 1");
  if (!next) return std::nullopt;
  // COALESCE keeps a start time set earlier, so a batch that already has started_at keeps its
  // first start.
  auto batch =
      c.query_one("UPDATE batches SET status = 'running', started_at = COALESCE(started_at, ?) "
                  "WHERE id = ? RETURNING *",
                  {time_util::now_seconds(), next->at("id").get<std::int64_t>()});
  Record out = with_topics(c, *batch);
  tx.commit();
  return out;
}

void BatchStore::update_batch(std::int64_t batch_id, const Columns& columns) {
  update_row(file_, "batches", kBatchColumns, batch_id, columns);
}

void BatchStore::update_topic(std::int64_t topic_id, const Columns& columns) {
  update_row(file_, "batch_topics", kTopicColumns, topic_id, columns);
}

std::vector<Record> BatchStore::topics_in_status(const std::string& status) {
  Connection c(file_);
  return c.query("SELECT * FROM batch_topics WHERE status = ? ORDER BY batch_id, position",
                 {status});
}

// The join drops topics still marked queued or running inside a batch that has ended (finished or
// cancelled). The default `except` of 0 matches no AUTOINCREMENT id, which starts at 1, so by
// default no batch is left out.
std::optional<std::int64_t> BatchStore::open_batch_of_project(std::int64_t project_id,
                                                              std::int64_t except) {
  Connection c(file_);
  auto row = c.query_one(
      "SELECT t.batch_id FROM batch_topics t JOIN batches b ON b.id = t.batch_id "
      "WHERE t.project_id = ? AND t.status IN ('queued', 'running') AND t.batch_id != ? "
      "AND b.status IN ('queued', 'running', 'paused') ORDER BY t.batch_id LIMIT 1",
      {project_id, except});
  if (!row) return std::nullopt;
  return row->at("batch_id").get<std::int64_t>();
}

// Only topics still queued change; running, done, failed, skipped and cancelled ones keep their
// status. The count comes from the UPDATE and is 0 when nothing was queued.
int BatchStore::cancel_queued_topics(std::int64_t batch_id) {
  Connection c(file_);
  Transaction tx(c);
  const int changed = c.execute("UPDATE batch_topics SET status = 'cancelled', finished_at = ? "
                                "WHERE batch_id = ? AND status = 'queued'",
                                {time_util::now_seconds(), batch_id});
  tx.commit();
  return changed;
}

} // namespace tellvane::db
