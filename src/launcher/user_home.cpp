#include "launcher/user_home.h"

#include "support/app_paths.h"
#include "support/environment.h"
#include "support/files.h"
#include "support/logging.h"

namespace tellvane::launcher {

namespace {

constexpr const char* kHomeFolder = "Telva";
constexpr const char* kLegacyHomeFolder = "Tellvane";

fs::path make_absolute(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  return (ec ? p : abs).lexically_normal();
}

bool same_place(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  if (fs::equivalent(a, b, ec)) return true;
  return fs::weakly_canonical(a, ec) == fs::weakly_canonical(b, ec);
}

} // namespace

fs::path platform_data_base() {
  return app_paths::user_data_base();
}

void migrate_legacy_home(const fs::path& new_home, const fs::path& legacy_home) {
  auto log = logging::get("launcher");
  std::error_code ec;
  if (!files::is_missing_or_empty_dir(new_home) || files::is_missing_or_empty_dir(legacy_home) ||
      same_place(new_home, legacy_home))
    return;
  if (fs::exists(new_home, ec)) fs::remove(new_home, ec); // empty, checked above
  fs::rename(legacy_home, new_home, ec);
  if (!ec) {
    log->info("已迁移老数据目录：{} -> {}", legacy_home.string(), new_home.string());
    return;
  }
  log->warn("rename 迁移失败（{}），改用逐项拷贝", ec.message());
  try {
    files::copy_missing_entries(legacy_home, new_home);
    log->info("已拷贝老数据目录内容到新目录：{} -> {}", legacy_home.string(), new_home.string());
  } catch (const std::exception& e) {
    log->warn("迁移老数据目录失败：{}（老数据仍在 {}）", e.what(), legacy_home.string());
  }
}

fs::path resolve_user_home(const std::optional<std::string>& home_option) {
  fs::path home;
  if (home_option && !home_option->empty()) {
    home = make_absolute(files::expand_user(*home_option));
  } else if (auto env = environment::get("VIDEO_MAKER_HOME"); env && !env->empty()) {
    home = make_absolute(files::expand_user(*env));
  } else {
    const fs::path base = make_absolute(platform_data_base());
    home = base / kHomeFolder;
    migrate_legacy_home(home, base / kLegacyHomeFolder);
  }
  std::error_code ec;
  fs::create_directories(home, ec);
  return home;
}

} // namespace tellvane::launcher
