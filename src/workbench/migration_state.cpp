#include "workbench/migration_state.h"

#include "workbench/http_util.h"

namespace tellvane::workbench {

Json MigrationState::snapshot() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void MigrationState::update(const Json& members) {
  std::lock_guard lock(mutex_);
  for (auto it = members.begin(); it != members.end(); ++it)
    state_[it.key()] = it.value();
}

void MigrationState::guard_not_migrating() const {
  std::lock_guard lock(mutex_);
  if (state_["status"] == "running")
    throw HttpError(ErrorKind::conflict, "正在迁移产物目录，请等迁移完成后再操作");
  if (state_["needs_restart"] == true)
    throw HttpError(ErrorKind::conflict, "产物目录已迁移完成，请重启程序后再继续操作");
}

} // namespace tellvane::workbench
