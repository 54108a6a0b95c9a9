#pragma once

// The batches of the project database: an ordered list of topics produced one after another
// (or a few at once) without anyone watching, and what became of each. The rows outlive the
// workbench process, so a batch interrupted by a crash or a shutdown goes on at the next start.

#include "storage/db.h"
#include "support/sqlite.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tellvane::db {

// A batch is "queued" behind another, "running", "paused" (stopped with its rest kept),
// "finished" or "cancelled" (stopped with its rest dropped). A topic of a batch is "queued",
// "running", "done", "failed", "skipped" or "cancelled".
struct NewBatchTopic {
  std::int64_t project_id = 0;
  std::string topic_name;
  std::string template_key;
  std::string status = "queued"; // or "skipped", with its reason
  std::string reason;
};

class BatchStore {
public:
  explicit BatchStore(std::filesystem::path file);

  // Creates the batch tables of a database that has none yet; part of ProjectDatabase::init_db.
  static void create_tables(sqlite::Connection& c);

  // Inserts the batch and its topics in one transaction. It starts "running" unless another
  // batch is running or waiting; then it waits behind them, "queued". The record with topics.
  Record create_batch(const std::string& steps, const std::vector<NewBatchTopic>& topics);
  // The batch with its topics in order; nothing when there is no such batch.
  std::optional<Record> get_batch(std::int64_t id);
  // Every batch with its topics, newest first.
  std::vector<Record> list_batches();
  // The batch whose topics are being started: the one "running" (at most one is).
  std::optional<Record> running_batch();
  // Makes the batch that has waited longest "running"; nothing when none waits or one runs.
  std::optional<Record> promote_next_batch();

  // `columns` names come from the program's own code only.
  void update_batch(std::int64_t batch_id, const Columns& columns);
  void update_topic(std::int64_t topic_id, const Columns& columns);
  // Topics of any batch in that status, oldest batch first.
  std::vector<Record> topics_in_status(const std::string& status);
  // The id of a batch that has not ended (queued, running or paused) in which the project still
  // waits or runs; `except` is left out.
  std::optional<std::int64_t> open_batch_of_project(std::int64_t project_id,
                                                    std::int64_t except = 0);
  // Every queued topic of the batch becomes "cancelled"; the number changed.
  int cancel_queued_topics(std::int64_t batch_id);

private:
  std::filesystem::path file_;
};

} // namespace tellvane::db
