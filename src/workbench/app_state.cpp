#include "workbench/app_state.h"

#include "storage/config.h"
#include "storage/templates.h"
#include "storage/topic_folders.h"
#include "support/app_paths.h"
#include "workbench/app.h"
#include "workbench/jobs/batch_runner.h"
#include "workbench/jobs/job_manager.h"

namespace tellvane::workbench {

namespace fs = std::filesystem;

AppPaths AppPaths::for_home(const fs::path& home, const fs::path& executable) {
  AppPaths paths;
  paths.home = home;
  paths.products_dir = home / "产物";
  paths.db_path = home / "data" / "app.db";
  paths.jobs_dir = home / "data" / "jobs";
  paths.static_dir = (app_paths::is_packaged() ? app_paths::bundle_root()
                                               : app_paths::source_root() / "src" / "workbench") /
                     "static";
  paths.pipeline_command = {executable.string(), "--run-pipeline"};
  return paths;
}

AppPaths AppPaths::from_config() {
  const auto& loc = config::locations();
  AppPaths paths = for_home(loc.PROJECT_ROOT, app_paths::executable_path());
  paths.products_dir = loc.PRODUCTS_DIR;
  paths.db_path = loc.DB_PATH;
  paths.jobs_dir = loc.DATA_DIR / "jobs";
  return paths;
}

int AppState::sync_projects_from_disk() {
  std::lock_guard lock(folder_scan_mutex_);
  // Nothing on disk changed and no row went away since the last look: it would find nothing.
  const std::int64_t rows = db.count_projects();
  if (rows == scanned_rows_ && scanned_root_ == paths.products_dir && scanned_folders_.unchanged())
    return 0;
  const auto known = db.project_identities();
  std::vector<std::pair<std::string, std::string>> found;
  storage::FolderStamp stamp;
  for (const auto& topic : storage::iter_topic_projects(
           paths.products_dir, templates::template_keys(),
           [&](const std::string&channel, const std::string&name) {
             return known.contains({channel, name});
           },
           stamp))
    found.emplace_back(topic.channel_key, topic.topic_name);
  const int added = db.sync_projects_from_filesystem(found);
  scanned_folders_ = std::move(stamp);
  scanned_root_ = paths.products_dir;
  scanned_rows_ = rows + added;
  return added;
}

Json AppState::project_list() {
  sync_projects_from_disk();
  return db.list_projects();
}

AppState::AppState(AppPaths p) : paths(std::move(p)), db(paths.db_path), version(app_version()) {
  std::error_code ec;
  fs::create_directories(paths.jobs_dir, ec);
  fs::create_directories(paths.static_dir, ec);
  jobs = std::make_unique<JobManager>(*this);
  batches = std::make_unique<BatchRunner>(*this);
}

AppState::~AppState() {
  // Its thread reads the members declared after it; it stops before any of them goes.
  batches.reset();
}

} // namespace tellvane::workbench
