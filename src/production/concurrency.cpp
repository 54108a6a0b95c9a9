#include "production/concurrency.h"

#include "storage/config.h"
#include "support/app_paths.h"
#include "support/console.h"
#include "support/files.h"
#include "support/process.h"
#include "support/text.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fmt/format.h>
#include <limits>
#include <system_error>
#include <thread>

namespace tellvane::production {

namespace {

using namespace std::chrono_literals;

constexpr auto kVideoQueuePoll = 200ms;
constexpr auto kOrphanGrace = 3s;
constexpr auto kOrphanPoll = 100ms;

std::string holder_detail_for(const FileLock& lock) {
  auto pid = parse_lock_holder(lock.read_content());
  if (pid && process_alive(static_cast<pid_t>(*pid))) return fmt::format("pid={}", *pid);
  return {};
}

std::string own_pid_text() {
  return std::to_string(current_process_id());
}

// One attempt at all n slots. Either every slot is locked, or nothing is held and the reason
// comes back.
struct Attempt {
  std::vector<FileLock> locks;
  std::vector<fs::path> paths;
  std::string failure;
};

Attempt try_take_slots(int n, const fs::path& slot_dir) {
  Attempt a;
  auto give_up = [&](std::string why) {
    while (!a.locks.empty())
      a.locks.pop_back(); // reverse order
    a.paths.clear();
    a.failure = std::move(why);
  };
  for (int i = 0; i < n; ++i) {
    const fs::path path = slot_dir / fmt::format("slot_{}.lock", i);
    std::optional<FileLock> lock;
    try {
      lock.emplace(FileLock::open(path));
    } catch (const std::system_error& e) {
      give_up(fmt::format("无法打开槽位文件 {}: {}", path.string(), e.code().message()));
      return a;
    }
    if (!lock->try_lock()) {
      std::string message =
          fmt::format("图片生成全局槽位已满（{} 路并发上限），请等正在生图的任务跑完再发起", n);
      const std::string holder = holder_detail_for(*lock);
      if (!holder.empty())
        message += fmt::format("（{} 被 {} 占用）", path.filename().string(), holder);
      lock.reset();
      give_up(std::move(message));
      return a;
    }
    lock->write_content(own_pid_text());
    a.locks.push_back(std::move(*lock));
    a.paths.push_back(path);
  }
  return a;
}

std::optional<fs::path> data_dir() {
  const auto& dir = config::locations().DATA_DIR;
  if (dir.empty()) return std::nullopt;
  return dir;
}

fs::path require_data_dir() {
  auto dir = data_dir();
  if (!dir) throw Error(ErrorKind::internal, "配置尚未加载，找不到 data 目录");
  return *dir;
}

// The NUL-separated lists of /proc/<pid>/cmdline and /proc/<pid>/environ.
std::vector<std::string> read_nul_list(const fs::path& file) {
  std::vector<std::string> argv;
  auto raw = files::read_text(file);
  if (!raw) return argv;
  std::string current;
  for (char c : *raw) {
    if (c == '\0') {
      argv.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) argv.push_back(std::move(current));
  return argv;
}

// The fields after the command name in /proc/<pid>/stat; the name itself may hold blanks and
// parentheses, so everything is read after its last ')'.
std::optional<std::string> stat_after_name(pid_t pid) {
  auto raw = files::read_text(fs::path("/proc") / std::to_string(pid) / "stat");
  if (!raw) return std::nullopt;
  const auto close = raw->rfind(')');
  if (close == std::string::npos || close + 2 > raw->size()) return std::nullopt;
  return raw->substr(close + 2);
}

// The WORKBENCH_ENV entry of a process's starting environment.
std::optional<std::string> recorded_workbench(const fs::path& proc_dir) {
  const std::string prefix = std::string(WORKBENCH_ENV) + "=";
  for (auto& entry : read_nul_list(proc_dir / "environ"))
    if (entry.rfind(prefix, 0) == 0) return entry.substr(prefix.size());
  return std::nullopt;
}

std::optional<long long> parse_whole_number(std::string_view text) {
  if (text.empty() || text.size() > 18 ||
      text.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  return std::stoll(std::string(text));
}

fs::path strip_deleted(fs::path p) {
  // A rebuilt or updated executable shows as "<path> (deleted)" for processes started from the
  // old file; they are still ours.
  std::string s = p.string();
  constexpr std::string_view suffix = " (deleted)";
  if (s.size() > suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0)
    s.resize(s.size() - suffix.size());
  return fs::path(s);
}

std::string pid_list(const std::vector<pid_t>& pids) {
  std::vector<std::string> parts;
  for (pid_t p : pids)
    parts.push_back(std::to_string(p));
  return "[" + text::join(parts, ", ") + "]";
}

} // namespace

// --- image slots ------------------------------------------------------------------------------

fs::path image_slot_dir() {
  return require_data_dir() / ".image_slots";
}
fs::path video_composition_lock_path() {
  return require_data_dir() / ".video_composition.lock";
}

ImageSlots& ImageSlots::operator=(ImageSlots&& other) noexcept {
  if (this != &other) {
    release();
    locks_ = std::move(other.locks_);
    paths_ = std::move(other.paths_);
  }
  return *this;
}

ImageSlots::~ImageSlots() {
  release();
}

void ImageSlots::release() noexcept {
  while (!locks_.empty())
    locks_.pop_back();
  paths_.clear();
}

ImageSlots acquire_image_slots(int n) {
  if (n <= 0) return {};
  return acquire_image_slots(n, image_slot_dir());
}

ImageSlots acquire_image_slots(int n, const fs::path& slot_dir) {
  ImageSlots slots;
  if (n <= 0) return slots;
  std::error_code ec;
  fs::create_directories(slot_dir, ec);
  if (!FileLock::supported()) {
    console::print("  [concurrency] 警告：当前平台不支持文件锁，跳过全局并发限流");
    return slots;
  }
  Attempt attempt = try_take_slots(n, slot_dir);
  if (!attempt.failure.empty()) {
    // A pipeline whose workbench died may still be holding the slots; clearing it out is the
    // only way the user's next try could ever succeed.
    if (terminate_orphaned_pipelines(true).empty()) throw ImageConcurrencyError(attempt.failure);
    attempt = try_take_slots(n, slot_dir);
    if (!attempt.failure.empty()) throw ImageConcurrencyError(attempt.failure);
  }
  slots.locks_ = std::move(attempt.locks);
  slots.paths_ = std::move(attempt.paths);
  return slots;
}

// --- video composition slot -------------------------------------------------------------------

VideoCompositionSlot acquire_video_composition_slot() {
  return acquire_video_composition_slot(video_composition_lock_path());
}

VideoCompositionSlot acquire_video_composition_slot(const fs::path& lock_path) {
  std::error_code ec;
  fs::create_directories(lock_path.parent_path(), ec);
  std::optional<FileLock> lock;
  try {
    lock.emplace(FileLock::open(lock_path));
  } catch (const std::system_error& e) {
    throw Error(ErrorKind::internal, fmt::format("无法打开视频合成锁文件 {}: {}",
                                                 lock_path.string(), e.code().message()));
  }
  if (!FileLock::supported()) {
    console::print("  [video] 警告：当前平台不支持文件锁，跳过全局视频合成限流");
    return VideoCompositionSlot(std::nullopt);
  }
  bool waited = false;
  while (!lock->try_lock()) {
    if (!waited) {
      const std::string holder = holder_detail_for(*lock);
      console::print(
          fmt::format("  [video] 另一项目正在合成视频{}，当前项目已排队，完成后将自动继续 ...",
                      holder.empty() ? std::string() : "（" + holder + "）"));
      waited = true;
    }
    std::this_thread::sleep_for(kVideoQueuePoll);
  }
  lock->write_content(own_pid_text());
  if (waited) console::print("  [video] 已获得全局视频合成名额，继续合成。");
  return VideoCompositionSlot(std::move(lock));
}

// --- orphaned pipelines -----------------------------------------------------------------------

std::optional<std::string> process_identity(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  auto stat = stat_after_name(pid);
  if (!stat) return std::nullopt;
  // The rest starts at field 3 (state); the start time is field 22.
  const auto fields = text::split(*stat, " ");
  constexpr std::size_t kStartTime = 22 - 3;
  if (fields.size() <= kStartTime || !parse_whole_number(fields[kStartTime])) return std::nullopt;
  return fmt::format("{}:{}", pid, fields[kStartTime]);
}

std::string workbench_identity() {
  return process_identity(current_process_id()).value_or(own_pid_text());
}

bool recorded_workbench_gone(std::string_view record) {
  const auto colon = record.find(':');
  if (colon == std::string_view::npos) return false;
  const auto pid = parse_whole_number(record.substr(0, colon));
  if (!pid || !parse_whole_number(record.substr(colon + 1)) || *pid <= 0 ||
      *pid > std::numeric_limits<pid_t>::max())
    return false;
  // Read from /proc rather than probed with a signal, which another user's process refuses.
  // A zombie workbench has ended too, though its stat still shows the same start time.
  auto stat = stat_after_name(static_cast<pid_t>(*pid));
  if (!stat || stat->empty() || (*stat)[0] == 'Z') return true;
  return process_identity(static_cast<pid_t>(*pid)) != std::string(record);
}

std::vector<ProcessEntry> list_processes() {
  std::vector<ProcessEntry> out;
  std::error_code ec;
  fs::directory_iterator it("/proc", ec);
  if (ec) return out;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    ProcessEntry p;
    p.pid = static_cast<pid_t>(std::stol(name));
    auto stat = stat_after_name(p.pid);
    if (!stat) continue; // ended meanwhile
    // "<state> <ppid> …"
    const auto fields = text::split(*stat, " ");
    if (fields.size() < 2) continue;
    try {
      p.ppid = static_cast<pid_t>(std::stol(fields[1]));
    } catch (const std::exception&) {
      continue;
    }
    p.argv = read_nul_list(entry.path() / "cmdline");
    // The environment of anything but our pipeline children is none of our business.
    if (p.argv.size() >= 2 && p.argv[1] == "--run-pipeline")
      p.workbench = recorded_workbench(entry.path());
    std::error_code link_ec;
    auto exe = fs::read_symlink(entry.path() / "exe", link_ec);
    if (!link_ec) p.executable = strip_deleted(exe);
    out.push_back(std::move(p));
  }
  return out;
}

bool is_orphaned_pipeline(const ProcessEntry& entry, const fs::path& own_executable) {
  if (entry.pid <= 1 || entry.pid == current_process_id()) return false;
  if (entry.argv.size() < 2 || entry.argv[1] != "--run-pipeline" || own_executable.empty())
    return false;
  if (!entry.workbench || !recorded_workbench_gone(*entry.workbench)) return false;
  const fs::path own = strip_deleted(own_executable);
  if (!entry.executable.empty()) return strip_deleted(entry.executable) == own;
  // Without access to the link, the program path it was started with must name our executable.
  std::error_code ec;
  return fs::equivalent(entry.argv[0], own, ec);
}

std::vector<pid_t> terminate_orphaned_pipelines(bool quiet) {
  return terminate_orphaned_pipelines(quiet, app_paths::executable_path());
}

std::vector<pid_t> terminate_orphaned_pipelines(bool quiet, const fs::path& own_executable) {
  std::vector<pid_t> orphans;
  for (const auto& p : list_processes())
    if (is_orphaned_pipeline(p, own_executable)) orphans.push_back(p.pid);
  if (orphans.empty()) return orphans;
  const std::vector<pid_t> alive = stop_processes(orphans, kOrphanGrace, kOrphanPoll);
  if (!quiet) {
    if (!alive.empty())
      console::print_err(
          fmt::format("  [concurrency] 警告：仍有流水线进程未能终止: {}", pid_list(alive)));
    else
      console::print(fmt::format("  [concurrency] 已清理 {} 个孤儿流水线进程 (pids={})",
                                 orphans.size(), pid_list(orphans)));
  }
  return orphans;
}

int release_stale_image_slots_on_startup() {
  return static_cast<int>(terminate_orphaned_pipelines(false).size());
}

} // namespace tellvane::production
