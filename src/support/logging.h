#pragma once

// Named loggers that all write through one shared set of sinks, like a root logger: a process
// attaches its sinks once (the launcher attaches the daily file and standard output) and every
// module's logger reaches them. Lines read "2026-01-02 03:04:05,678 [INFO] name: message".

#include <filesystem>
#include <memory>
#include <spdlog/spdlog.h>
#include <string>

namespace tellvane::logging {

// The logger of the given name, created on first use. Level INFO.
std::shared_ptr<spdlog::logger> get(const std::string& name);

// Adds a sink to every logger, past and future, using the common line format.
void add_sink(std::shared_ptr<spdlog::sinks::sink> sink);
// Removes every sink (tests).
void clear_sinks();

std::shared_ptr<spdlog::sinks::sink> make_stdout_sink();
// A file that is rolled over at local midnight into "<name>.YYYY-MM-DD", keeping `backups`
// rolled files, written as UTF-8.
std::shared_ptr<spdlog::sinks::sink> make_daily_file_sink(const std::filesystem::path& file,
                                                          int backups);

} // namespace tellvane::logging
