#include "launcher/launcher_log.h"

#include "support/logging.h"
#include "support/time_util.h"

namespace tellvane::launcher {

namespace fs = std::filesystem;

void cleanup_old_logs(const fs::path& log_dir, int retention_days,
                      std::chrono::year_month_day today) {
  if (retention_days <= 0) return;
  const auto cutoff = std::chrono::sys_days(today) - std::chrono::days(retention_days - 1);
  const std::string prefix = "launcher.log.";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(log_dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file(ec) || name.rfind(prefix, 0) != 0) continue;
    auto date = time_util::parse_iso_date(std::string_view(name).substr(prefix.size(), 10));
    if (!date || std::chrono::sys_days(*date) >= cutoff) continue;
    std::error_code remove_error;
    fs::remove(entry.path(), remove_error);
    if (remove_error)
      logging::get("launcher")->debug("删除旧日志 {} 失败：{}", name, remove_error.message());
  }
}

void setup_launcher_logging(const fs::path& home) {
  const fs::path dir = home / "logs";
  std::error_code ec;
  fs::create_directories(dir, ec);
  cleanup_old_logs(dir, kLogRetentionDays, time_util::local_today());
  logging::add_sink(logging::make_daily_file_sink(dir / "launcher.log", kLogRetentionDays));
  logging::add_sink(logging::make_stdout_sink());
}

} // namespace tellvane::launcher
