#pragma once

// Batches of topics produced without anyone watching: the queue lives in the project database,
// and one supervising thread starts the topics' jobs through the job runner, at most
// BATCH_CONCURRENCY of a batch at once, and writes down what became of each. A workbench that
// starts again finds the rows and carries on where the last one stopped.

#include "storage/batch_store.h"
#include "support/json.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tellvane::workbench {

struct AppState;

// What a batch makes of each topic: its channel's whole production, only video channels' or
// only article (图文) channels'.
inline constexpr std::string_view BATCH_STEP_CHOICES[] = {"full", "video", "article"};

class BatchRunner {
public:
  explicit BatchRunner(AppState& state);
  // Stops the supervising thread; the jobs themselves belong to the job runner.
  ~BatchRunner();
  BatchRunner(const BatchRunner&) = delete;
  BatchRunner& operator=(const BatchRunner&) = delete;

  // Starts supervising: topics whose job ended while no workbench watched are settled first.
  // Called once the database is ready.
  void start();

  // A new batch of the projects in this order. Projects that cannot be produced are kept in it
  // as skipped, with the reason. Throws tellvane::Error (invalid) for an empty list or an
  // unknown step choice.
  Json create(const std::vector<std::int64_t>& project_ids, const std::string& steps);
  std::optional<Json> get(std::int64_t batch_id);
  Json list();
  // Stops the batch's running productions; the topics not begun stay queued (`cancel_rest`
  // false: the batch pauses and can be resumed) or are cancelled. Nothing when there is no such
  // batch; throws tellvane::Error (conflict) when it has ended.
  std::optional<Json> stop(std::int64_t batch_id, bool cancel_rest);
  // A paused batch waits for its turn again.
  std::optional<Json> resume(std::int64_t batch_id);
  // Hides an ended batch's summary from the home page.
  std::optional<Json> dismiss(std::int64_t batch_id);

  // A number that grows with every change of any batch, and a wait for it to grow.
  std::uint64_t version() const;
  void wait_for_change(std::uint64_t seen, std::chrono::milliseconds timeout) const;

  // One round of supervision: settles topics whose job ended, starts the next ones. The
  // supervising thread runs it every few hundred milliseconds and whenever something changed.
  void pump();

private:
  void supervise();
  void changed();
  // Settles the running topics whose job has ended; true when any changed.
  bool settle_finished_topics();
  // Starts topics of the running batch up to the limit; true when any changed.
  bool start_topics();
  Json view(const Json& batch) const;

  AppState& state_;
  db::BatchStore store_;
  std::mutex pump_mutex_; // one round at a time, and no stop in the middle of one
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::uint64_t version_ = 0;
  // Topics put back in the queue because a neighbour of the batch held the image slots; they
  // wait until no topic of the batch draws any more. Used by pump rounds only.
  std::set<std::int64_t> held_for_slots_;
  bool stopping_ = false;
  bool wake_ = false;
  std::thread thread_;
};

} // namespace tellvane::workbench
