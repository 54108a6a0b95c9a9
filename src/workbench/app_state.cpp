#include "workbench/app_state.h"

#include "storage/config.h"
#include "support/app_paths.h"
#include "workbench/app.h"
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

AppState::AppState(AppPaths p) : paths(std::move(p)), db(paths.db_path), version(app_version()) {
  std::error_code ec;
  fs::create_directories(paths.jobs_dir, ec);
  fs::create_directories(paths.static_dir, ec);
  jobs = std::make_unique<JobManager>(*this);
}

AppState::~AppState() = default;

} // namespace tellvane::workbench
