#pragma once

#include "support/json.h"

#include <mutex>

namespace tellvane::workbench {

// The products-folder move, as the settings routes drive it and every writing route checks it.
class MigrationState {
public:
  Json snapshot() const;
  // Replaces the named members.
  void update(const Json& members);
  // 409 while a move runs or after one finished (until the restart).
  void guard_not_migrating() const;

private:
  mutable std::mutex mutex_;
  Json state_ =
      Json{{"status", "idle"}, {"phase", ""},  {"copied_bytes", 0}, {"total_bytes", 0},
           {"source", ""},     {"target", ""}, {"message", ""},     {"needs_restart", false}};
};

} // namespace tellvane::workbench
