#include "workbench/jobs/job_manager.h"

#include "production/command_line.h"
#include "production/concurrency.h"
#include "support/error.h"
#include "support/logging.h"
#include "support/native_file.h"
#include "support/text.h"
#include "support/time_util.h"
#include "support/write_errors.h"
#include "workbench/app_state.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <pthread.h>

namespace tellvane::workbench {

namespace fs = std::filesystem;

namespace {

constexpr auto kTerminateGrace = std::chrono::seconds(3);
// The latest output kept in memory while the log file holds it too: what live readers ask for,
// without a read of the file per line.
constexpr std::size_t kTailBytes = 64 * 1024;

// Up to `size` bytes of `file` from `offset`; fewer when the file is shorter or unreadable.
std::string read_range(const fs::path& file, std::uint64_t offset, std::size_t size) {
  std::string out;
  auto opened = files::NativeFile::open(file, files::NativeFile::Mode::read);
  if (!opened) return out;
  out.resize(size);
  std::size_t got = 0;
  while (got < size) {
    const std::int64_t n = opened->read_at(offset + got, out.data() + got, size - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

// The pieces of `bytes` that end in "\n", each with its line end, and what follows the last.
std::vector<std::string> split_after_line_ends(std::string_view bytes) {
  std::vector<std::string> lines;
  while (!bytes.empty()) {
    const auto end = bytes.find('\n');
    const std::size_t take = end == std::string_view::npos ? bytes.size() : end + 1;
    lines.emplace_back(bytes.substr(0, take));
    bytes.remove_prefix(take);
  }
  return lines;
}

std::string project_text(const Json& project, const char* key) {
  auto it = project.find(key);
  return it != project.end() && it->is_string() ? it->get<std::string>() : std::string();
}

} // namespace

JobRuntime::JobRuntime(std::int64_t id, Json project_record, double started,
                       const fs::path& log_file)
    : job_id(id), project(std::move(project_record)), started_at(started), log_file_(log_file) {
  // Without the file the whole output stays in memory: a failure only costs the replay.
  log_.open(log_file, std::ios::binary | std::ios::trunc);
  log_whole_ = log_.is_open();
  if (!log_whole_) keep_in_memory_after(errno);
}

void JobRuntime::keep_in_memory_after(int err) {
  log_whole_ = false;
  const std::string reason =
      files::is_disk_full(err) ? "磁盘空间不足，请清理磁盘空间" : std::string(std::strerror(err));
  logging::get("video_maker.web")
      ->warn("job {} log {} cannot be written: {}", job_id, log_file_.string(), reason);
  // In the output itself, so the user reading it knows why a reload after a restart stops here.
  const std::string notice = "⚠️ 任务日志无法写入 " + log_file_.string() + "（" +
                             reason + "）：本次输出照常显示，但程序重启后只能回看到这里为止\n";
  tail_ += notice;
  size_ += notice.size();
}

void JobRuntime::emit(const std::string& chunk) {
  {
    std::lock_guard lock(mutex_);
    if (log_whole_) {
      errno = 0;
      log_ << chunk;
      log_.flush();
      if (!log_.good()) keep_in_memory_after(errno);
    }
    tail_ += chunk;
    size_ += chunk.size();
    if (log_whole_ && tail_.size() > 2 * kTailBytes) {
      // Dropped after a line end, so a reader that comes from the file ends on a whole line.
      const auto line_end = tail_.find('\n', tail_.size() - kTailBytes);
      const std::size_t cut =
          line_end == std::string::npos ? tail_.size() - kTailBytes : line_end + 1;
      tail_.erase(0, cut);
      tail_start_ += cut;
    }
  }
  changed_.notify_all();
}

std::uint64_t JobRuntime::output_size() const {
  std::lock_guard lock(mutex_);
  return size_;
}

void JobRuntime::wait_for_output(std::uint64_t seen, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return size_ > seen || done_; });
}

JobRuntime::Output JobRuntime::output_from(std::uint64_t from, std::size_t max_bytes) const {
  std::string bytes;
  std::uint64_t tail_start = 0;
  bool to_a_line_end = false; // the bytes stop where a line ends or the output does
  {
    std::lock_guard lock(mutex_);
    tail_start = tail_start_;
    if (from >= tail_start_) {
      const std::size_t at =
          static_cast<std::size_t>(std::min<std::uint64_t>(from - tail_start_, tail_.size()));
      bytes = tail_.substr(at, max_bytes);
      to_a_line_end = at + bytes.size() == tail_.size();
    }
  }
  if (from < tail_start) {
    // What the file holds before tail_start never changes again: it is read without the lock,
    // so a reader far behind does not hold up the child's output.
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(max_bytes, tail_start - from));
    bytes = read_range(log_file_, from, want);
    if (bytes.size() < want)
      return {{"（无法读取任务日志 " + log_file_.string() + "，此前的输出已略过）\n"}, tail_start};
    to_a_line_end = from + want == tail_start;
  }
  if (!to_a_line_end) {
    if (const auto last = bytes.rfind('\n'); last != std::string::npos) bytes.resize(last + 1);
  }
  return {split_after_line_ends(bytes), from + bytes.size()};
}

JobManager::JobManager(AppState& state) : state_(state) {}

JobManager::~JobManager() {
  // A workbench that shuts down takes its running pipelines with it instead of leaving orphans.
  std::vector<std::int64_t> running;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, job] : jobs_)
      if (!job->done()) running.push_back(id);
  }
  for (auto id : running) {
    try {
      cancel(id);
    } catch (...) {
    }
  }
  for (auto& thread : threads_)
    thread.join();
}

fs::path JobManager::log_path(std::int64_t job_id) const {
  return state_.paths.jobs_dir / (std::to_string(job_id) + ".log");
}

std::vector<std::string> JobManager::pipeline_command(const Json& project,
                                                      const std::vector<std::string>& steps,
                                                      bool allow_incomplete_video) const {
  std::vector<std::string> command = state_.paths.pipeline_command;
  const std::vector<std::string> args = production::build_pipeline_command(
      {project_text(project, "topic_name"), project_text(project, "template"), steps,
       allow_incomplete_video});
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

std::optional<Json> JobManager::start(const Json& project, const JobRequest& request) {
  std::vector<std::string> steps =
      request.steps.empty() ? std::vector<std::string>{"full"} : request.steps;
  const std::int64_t project_id = project.at("id").get<std::int64_t>();
  auto row = state_.db.create_job_if_idle(project_id, text::join(steps, " "), request.dry_run);
  if (!row) return std::nullopt;
  const std::int64_t job_id = (*row)["id"].get<std::int64_t>();
  auto job =
      std::make_shared<JobRuntime>(job_id, project, time_util::now_seconds(), log_path(job_id));
  std::lock_guard lock(mutex_);
  jobs_[job_id] = job;
  try {
    threads_.emplace_back([this, job, steps, request] {
      pthread_setname_np(pthread_self(), "job-runner");
      run(job, steps, request.dry_run, request.allow_incomplete_video);
    });
  } catch (const std::system_error& e) {
    // Without its thread the job would stay "queued" and block the project for good.
    job->emit(std::string("job failed: internal: 无法创建任务线程：") + e.what() + "\n");
    finish(*job, 1);
    row = state_.db.get_job(job_id);
  }
  return row;
}

std::shared_ptr<JobRuntime> JobManager::get(std::int64_t job_id) const {
  std::lock_guard lock(mutex_);
  auto it = jobs_.find(job_id);
  return it == jobs_.end() ? nullptr : it->second;
}

void JobManager::run(std::shared_ptr<JobRuntime> job, std::vector<std::string> steps, bool dry_run,
                     bool allow_incomplete_video) {
  int return_code = 0;
  try {
    state_.db.update_job(job->job_id,
                         {{"status", std::string("running")}, {"started_at", job->started_at}});
    if (dry_run) {
      job->emit("dry-run: task accepted\n");
      job->emit("dry-run: project=" + project_text(job->project, "topic_name") +
                " template=" + project_text(job->project, "template") + "\n");
      job->emit("dry-run: steps=" + text::join(steps, ", ") + "\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      job->emit("dry-run: completed\n");
    } else {
      run_child(*job, pipeline_command(job->project, steps, allow_incomplete_video), return_code);
    }
  } catch (const std::exception& e) {
    return_code = 1;
    job->emit(std::string("job failed: ") + std::string(kind_name(kind_of(e))) + ": " + e.what() +
              "\n");
  }
  finish(*job, return_code);
}

void JobManager::run_child(JobRuntime& job, const std::vector<std::string>& command,
                           int& return_code) {
  job.emit("$ " + text::join(command, " ") + "\n");
  ProcessOptions options;
  options.cwd = state_.paths.home;
  options.stdout_mode = ProcessOptions::Stream::pipe;
  options.merge_stderr = true;
  options.new_process_group = true; // cancel reaches the ffmpeg children too
  // Who started it: a later workbench tells an orphan from a sibling's live pipeline by this.
  options.env_extra.emplace_back(production::WORKBENCH_ENV, production::workbench_identity());
  std::shared_ptr<Process> child;
  {
    // Started under the runtime's lock so that a cancel either sees the child or has already
    // been seen here, never falls in between.
    std::lock_guard lock(job.mutex_);
    if (job.cancelled_) return;
    child = std::make_shared<Process>(Process::start(command, options));
    job.running_ = child;
  }
  LineSplitter lines([&job](std::string line) { job.emit(line); });
  read_lines(child->stdout_fd(), lines);
  const int status = child->wait();
  if (job.cancelled())
    return_code = 0;
  else if (status != 0) {
    job.emit("process exited with code " + std::to_string(status) + "\n");
    return_code = status;
  }
}

void JobManager::finish(JobRuntime& job, int return_code) {
  std::string status = return_code == 0 ? "succeeded" : "failed";
  if (job.cancelled()) {
    const auto removed =
        remove_unfinished_videos(state_.paths.products_dir, job.project, job.started_at);
    if (removed.empty()) {
      job.emit("⏹ 本次任务还没产出可清理的视频文件。\n");
    } else {
      job.emit("⏹ 已删除本次任务残留的视频文件：\n");
      for (const auto& path : removed)
        job.emit("  - " + path + "\n");
    }
    job.emit("⏹ 任务已停止\n");
    status = "cancelled";
  }
  try {
    state_.db.update_job(job.job_id, {{"status", status},
                                      {"return_code", static_cast<std::int64_t>(return_code)},
                                      {"finished_at", time_util::now_seconds()}});
  } catch (const std::exception& e) {
    job.emit(std::string("job failed: ") + std::string(kind_name(kind_of(e))) + ": " + e.what() +
             "\n");
  }
  {
    std::lock_guard lock(job.mutex_);
    job.log_.close();
    if (job.log_whole_ && !job.log_.fail()) {
      // The file holds it all now: readers of a finished job read it from there.
      job.tail_start_ = job.size_;
      std::string().swap(job.tail_);
    }
    job.done_ = true;
  }
  job.changed_.notify_all();
}

std::optional<Json> JobManager::cancel(std::int64_t job_id) {
  auto job = get(job_id);
  if (!job) return std::nullopt;
  const Json nothing_removed = Json::array();
  if (job->done()) return Json{{"ok", true}, {"already_done", true}, {"removed", nothing_removed}};
  if (job->cancelled())
    return Json{{"ok", true}, {"already_cancelling", true}, {"removed", nothing_removed}};
  std::shared_ptr<Process> child;
  {
    std::lock_guard lock(job->mutex_);
    child = job->running_;
    if (child && child->try_wait())
      return Json{{"ok", true}, {"already_done", true}, {"removed", nothing_removed}};
    if (job->cancelled_.exchange(true))
      return Json{{"ok", true}, {"already_cancelling", true}, {"removed", nothing_removed}};
  }
  job->emit("\n⏹ 收到停止请求，正在终止流水线 …\n");
  if (child) child->stop_group(kTerminateGrace);
  return Json{{"ok", true}, {"removed", nothing_removed}};
}

std::vector<std::string> JobManager::remove_unfinished_videos(const fs::path& products_dir,
                                                              const Json& project,
                                                              double started_at) {
  std::vector<std::string> removed;
  const fs::path release = products_dir / project_text(project, "template") /
                           project_text(project, "topic_name") / "发布";
  std::error_code ec;
  if (!fs::is_directory(release, ec)) return removed;
  const double threshold = started_at - 2.0;
  for (const auto& entry : fs::directory_iterator(release, ec)) {
    const fs::path& path = entry.path();
    if (!entry.is_regular_file(ec) || path.extension() != ".mp4") continue;
    const std::int64_t modified_ns = files::modified_time_ns(path);
    if (modified_ns == 0 || static_cast<double>(modified_ns) / 1e9 < threshold) continue;
    std::error_code remove_error;
    if (fs::remove(path, remove_error))
      removed.push_back(path.lexically_relative(products_dir).generic_string());
  }
  std::sort(removed.begin(), removed.end());
  return removed;
}

} // namespace tellvane::workbench
