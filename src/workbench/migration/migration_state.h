#pragma once

#include "support/json.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace tellvane::workbench {

// The products-folder move, as the settings routes drive it and every writing route checks it.
class MigrationState {
public:
  MigrationState() = default;
  // Asks a running move to stop and waits for it: its thread works on this record.
  ~MigrationState();
  MigrationState(const MigrationState&) = delete;
  MigrationState& operator=(const MigrationState&) = delete;

  Json snapshot() const;
  // Replaces the named members.
  void update(const Json& members);
  // 409 while a move runs or after one finished (until the restart).
  void guard_not_migrating() const;

  // Marks a move of `source` to `target` as running, from which moment the guard refuses; 409
  // when one runs already or a finished one waits for the restart. Check and mark are one step,
  // so two requests cannot both start a move.
  void begin(const std::string& source, const std::string& target);
  // Back to "idle" after a move was refused before it started.
  void back_to_idle();
  void add_copied_bytes(std::uintmax_t bytes);

  // Runs the move on a thread of its own. `stop` turns true when the process shuts down.
  void start_worker(std::function<void(const std::atomic<bool>& stop)> work);

private:
  mutable std::mutex mutex_;
  Json state_ =
      Json{{"status", "idle"}, {"phase", ""},  {"copied_bytes", 0}, {"total_bytes", 0},
           {"source", ""},     {"target", ""}, {"message", ""},     {"needs_restart", false}};
  std::atomic<bool> stopping_{false};
  std::thread worker_;
};

} // namespace tellvane::workbench
