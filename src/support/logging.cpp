/*
 * Sends every named logger through one shared distributing sink, so sinks added or cleared later
 * reach all loggers at once, and each added sink gets the same pattern. The file sink appends to
 * one file; at the first line after local midnight it renames the file after the day it holds,
 * opens a fresh one and trims older dated copies.
 */
#include "support/logging.h"

#include "support/native_file.h"
#include "support/time_util.h"

#include <algorithm>
#include <mutex>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <unordered_map>
#include <vector>

namespace tellvane::logging {

namespace fs = std::filesystem;

namespace {

// Upper-case level names, as every log reader of ours expects ("INFO", "WARNING").
class UpperLevelFlag : public spdlog::custom_flag_formatter {
public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    // Indexed by spdlog's level order: trace and debug both print DEBUG, warn prints WARNING.
    static constexpr std::string_view names[] = {"DEBUG", "DEBUG",    "INFO", "WARNING",
                                                 "ERROR", "CRITICAL", "OFF"};
    auto name = names[static_cast<int>(msg.level)];
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<UpperLevelFlag>();
  }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  formatter->add_flag<UpperLevelFlag>('*');
  // Local date, time with milliseconds after a comma, the level in brackets, the logger name, then
  // the message.
  formatter->set_pattern("%Y-%m-%d %H:%M:%S,%e [%*] %n: %v");
  return formatter;
}

// The mutex guards only the logger map; the distributing sink does its own locking.
struct Registry {
  std::mutex mutex;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> root =
      std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;
};

Registry& registry() {
  static Registry r;
  return r;
}

class DailyFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
  // Example: a file last written yesterday evening gives a rollover at the midnight that followed,
  // so the first line written today moves yesterday's lines out first.
  DailyFileSink(fs::path file, int backups) : file_(std::move(file)), backups_(backups) {
    std::time_t start = std::time(nullptr);
    // A file last written yesterday is rolled over on the first line of today.
    if (const std::int64_t written = files::modified_time_ns(file_); written > 0)
      start = static_cast<std::time_t>(written / 1'000'000'000);
    rollover_at_ = time_util::next_local_midnight(start);
    open();
  }
  ~DailyFileSink() override {
    if (out_) std::fclose(out_);
  }

protected:
  // base_sink holds its mutex around this call, so rollovers and writes never overlap.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::time_t now = std::chrono::system_clock::to_time_t(msg.time);
    if (now >= rollover_at_) roll_over(now);
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    // When opening failed, lines are dropped until the next rollover opens the file again.
    if (out_) std::fwrite(formatted.data(), 1, formatted.size(), out_);
  }
  void flush_() override {
    if (out_) std::fflush(out_);
  }

private:
  void open() { out_ = files::open_stream(file_, "ab"); }

  void roll_over(std::time_t now) {
    if (out_) std::fclose(out_);
    out_ = nullptr;
    // The rolled file is named after the day whose lines it holds.
    const std::string suffix = time_util::local_date_iso(rollover_at_ - 1);
    const fs::path rolled = file_.string() + "." + suffix;
    std::error_code ec;
    // A file already under that name is removed first, so the rename does not stop on it; errors
    // are ignored.
    fs::remove(rolled, ec);
    fs::rename(file_, rolled, ec);
    delete_surplus_backups();
    open();
    // Counted from now, so after days without lines the next rollover is the coming midnight, not
    // one already past.
    rollover_at_ = time_util::next_local_midnight(now);
  }

  // ISO dates sort in time order, so the oldest come first. Example: 3 backups and 5 dated files
  // remove the first 2. 0 or less keeps them all.
  void delete_surplus_backups() {
    if (backups_ <= 0) return;
    std::vector<fs::path> rolled;
    const std::string prefix = file_.filename().string() + ".";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(file_.parent_path(), ec)) {
      const std::string name = entry.path().filename().string();
      // Only names made of the prefix and a valid date are counted, so other files sharing the
      // prefix are kept.
      if (name.rfind(prefix, 0) == 0 && time_util::parse_iso_date(name.substr(prefix.size())))
        rolled.push_back(entry.path());
    }
    std::sort(rolled.begin(), rolled.end());
    for (std::size_t i = 0; i + static_cast<std::size_t>(backups_) < rolled.size(); ++i)
      fs::remove(rolled[i], ec);
  }

  fs::path file_;
  int backups_;
  std::time_t rollover_at_;
  std::FILE* out_ = nullptr;
};

} // namespace

// Each name gets one logger, made on first request and shared afterwards. Info level drops debug
// lines, and each line at info or above is flushed at once.
std::shared_ptr<spdlog::logger> get(const std::string& name) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto& slot = r.loggers[name];
  if (!slot) {
    slot = std::make_shared<spdlog::logger>(name, r.root);
    slot->set_level(spdlog::level::info);
    slot->flush_on(spdlog::level::info);
  }
  return slot;
}

void add_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
  // Each sink gets its own formatter, since spdlog formatters are not shared between sinks.
  sink->set_formatter(make_formatter());
  registry().root->add_sink(std::move(sink));
}

void clear_sinks() {
  // Loggers keep the root sink, so their lines go nowhere until a sink is added again.
  registry().root->set_sinks({});
}

std::shared_ptr<spdlog::sinks::sink> make_stdout_sink() {
  return std::make_shared<spdlog::sinks::stdout_sink_mt>();
}

std::shared_ptr<spdlog::sinks::sink> make_daily_file_sink(const fs::path& file, int backups) {
  return std::make_shared<DailyFileSink>(file, backups);
}

} // namespace tellvane::logging
