#pragma once

// The state of the workbench process that every route area shares.

#include "storage/db.h"
#include "storage/topic_folders.h"
#include "workbench/cloud/account_state.h"
#include "workbench/cloud/update_check.h"
#include "workbench/jobs/content_gen_registry.h"
#include "workbench/migration/migration_state.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tellvane::workbench {

class JobManager;
class BatchRunner;

// Where the workbench keeps and finds things; fixed for the life of the process.
struct AppPaths {
  std::filesystem::path home;         // the user home, working folder of pipeline children
  std::filesystem::path products_dir; // as resolved when the workbench started
  std::filesystem::path db_path;
  std::filesystem::path jobs_dir;   // data/jobs
  std::filesystem::path static_dir; // the browser application's files
  std::vector<std::string>
      pipeline_command; // the program (and leading arguments) of a pipeline child

  // The usual layout under a user home, pipelines started from `executable`.
  static AppPaths for_home(const std::filesystem::path& home,
                           const std::filesystem::path& executable);
  // The paths of the loaded configuration and this executable.
  static AppPaths from_config();

  // The user's settings file.
  std::filesystem::path env_file() const { return home / ".env"; }
};

struct AppState {
  explicit AppState(AppPaths paths);
  ~AppState();

  AppPaths paths;
  db::ProjectDatabase db;
  std::unique_ptr<JobManager> jobs;
  // After the job runner: it starts jobs there, and goes away first.
  std::unique_ptr<BatchRunner> batches;
  MigrationState migration;
  ContentGenRegistry content_gens;
  AccountPairing account_pairing;
  int port = 0;
  std::optional<std::string> version;
  UpdateCheck updates;
  // Every writer of the user home's `.env` (a settings save, applying cloud settings) reads,
  // merges and renames; two at once would drop one writer's values.
  std::mutex env_write_mutex;

  std::mutex hook_mutex;
  std::function<void()> shutdown_hook;

  // Adds a project for each topic folder with material that has none yet; the number added.
  // Folders that already have a row are not looked into, so a listing costs one read of each
  // channel folder.
  int sync_projects_from_disk();
  // The projects outside the trash in list order, new folders synced first: the project list.
  Json project_list();

private:
  // What the last look at the folders read, and the number of rows then: a listing looks again
  // only when either has changed.
  std::mutex folder_scan_mutex_;
  storage::FolderStamp scanned_folders_;
  std::filesystem::path scanned_root_;
  std::int64_t scanned_rows_ = -1;
};

} // namespace tellvane::workbench
