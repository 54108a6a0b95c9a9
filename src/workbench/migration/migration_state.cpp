#include "workbench/migration/migration_state.h"

#include "workbench/http_util.h"

#include <pthread.h>

namespace tellvane::workbench {

MigrationState::~MigrationState() {
  stopping_ = true;
  if (worker_.joinable()) worker_.join();
}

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

void MigrationState::begin(const std::string& source, const std::string& target) {
  std::lock_guard lock(mutex_);
  if (state_["status"] == "running")
    throw HttpError(ErrorKind::conflict, "已有一个迁移任务在进行中");
  if (state_["needs_restart"] == true)
    throw HttpError(ErrorKind::conflict,
                    "上次迁移已完成，请先重启程序让新位置生效，再发起新的迁移");
  state_ = Json{{"status", "running"}, {"phase", "校验中 …"},   {"copied_bytes", 0},
                {"total_bytes", 0},    {"source", source},      {"target", target},
                {"message", ""},       {"needs_restart", false}};
}

void MigrationState::back_to_idle() {
  update(Json{{"status", "idle"}, {"phase", ""}, {"source", ""}, {"target", ""}});
}

void MigrationState::add_copied_bytes(std::uintmax_t bytes) {
  std::lock_guard lock(mutex_);
  state_["copied_bytes"] = state_["copied_bytes"].get<std::uintmax_t>() + bytes;
}

void MigrationState::start_worker(std::function<void(const std::atomic<bool>& stop)> work) {
  // An earlier move has ended (a new one starts only after "error"); its thread is only
  // finishing its return.
  if (worker_.joinable()) worker_.join();
  worker_ = std::thread([this, work = std::move(work)] {
    // Linux keeps 15 bytes of a thread name.
    pthread_setname_np(pthread_self(), std::string("products-migration").substr(0, 15).c_str());
    work(stopping_);
  });
}

} // namespace tellvane::workbench
