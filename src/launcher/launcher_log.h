#pragma once

#include <chrono>
#include <filesystem>

namespace tellvane::launcher {

inline constexpr int kLogRetentionDays = 7;

// Deletes rolled "launcher.log.YYYY-MM-DD…" files dated before today − (retention − 1) days.
// Files whose suffix is no date and the live log are left alone; retention <= 0 does nothing.
void cleanup_old_logs(const std::filesystem::path& log_dir, int retention_days,
                      std::chrono::year_month_day today);

// Creates <home>/logs, cleans old files and sends every logger to the daily "launcher.log"
// and to standard output.
void setup_launcher_logging(const std::filesystem::path& home);

} // namespace tellvane::launcher
