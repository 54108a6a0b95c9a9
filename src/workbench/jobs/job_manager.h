#pragma once

// The job runner: one pipeline child per production job, its output kept in data/jobs/<id>.log
// with only its latest part in memory, relayed to any number of event-stream readers.

#include "storage/db.h"
#include "support/process.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tellvane::workbench {

struct AppState;

class JobRuntime {
public:
  JobRuntime(std::int64_t job_id, Json project, double started_at,
             const std::filesystem::path& log_file);

  const std::int64_t job_id;
  const Json project;
  const double started_at;

  // Appends a chunk to the log file and the output in memory.
  void emit(const std::string& chunk);

  struct Output {
    std::vector<std::string> lines; // each up to and including its "\n" (the last maybe without)
    std::uint64_t next = 0;         // the byte offset to read on from
  };
  // The output from byte `from` on, as lines, about `max_bytes` of it at most; a line is only
  // cut where one line alone is longer than that.
  Output output_from(std::uint64_t from, std::size_t max_bytes) const;
  // Bytes of output so far.
  std::uint64_t output_size() const;
  // Waits until output beyond `seen` bytes exists or the job ends, at most `timeout`.
  void wait_for_output(std::uint64_t seen, std::chrono::milliseconds timeout) const;
  bool done() const { return done_; }
  bool cancelled() const { return cancelled_; }

private:
  friend class JobManager;
  // Stops writing the log file after a write failed with `err`, telling the readers and the
  // workbench log why; called with mutex_ held (or from the constructor).
  void keep_in_memory_after(int err);
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  const std::filesystem::path log_file_;
  std::ofstream log_;
  // Every byte before tail_start_ is in the log file; only tail_ (the bytes from there on) is
  // kept in memory, so a job printing millions of lines costs the workbench no more memory than
  // one printing a few. Once a write to the log fails, nothing more is dropped from memory.
  bool log_whole_ = false;
  std::string tail_;
  std::uint64_t tail_start_ = 0;
  std::uint64_t size_ = 0;
  std::atomic<bool> done_{false};
  std::atomic<bool> cancelled_{false};
  std::shared_ptr<Process> running_; // the child, once started
};

struct JobRequest {
  std::vector<std::string> steps; // empty: ["full"]
  bool dry_run = false;
  bool allow_incomplete_video = false;
};

class JobManager {
public:
  explicit JobManager(AppState& state);
  ~JobManager();

  // Inserts the job row when the project has no active job and starts its thread; nothing when
  // the project already has one.
  std::optional<Json> start(const Json& project, const JobRequest& request);
  std::shared_ptr<JobRuntime> get(std::int64_t job_id) const;
  // The answer of a cancel request for a job whose row exists; nothing when the job is not held
  // by this process.
  std::optional<Json> cancel(std::int64_t job_id);

  // The child's command line for a project and request.
  std::vector<std::string> pipeline_command(const Json& project,
                                            const std::vector<std::string>& steps,
                                            bool allow_incomplete_video) const;
  std::filesystem::path log_path(std::int64_t job_id) const;

  // Deletes the .mp4 files of the topic's 发布 folder written since two seconds before
  // `started_at`; returns them relative to the products folder.
  static std::vector<std::string>
  remove_unfinished_videos(const std::filesystem::path& products_dir, const Json& project,
                           double started_at);

private:
  void run(std::shared_ptr<JobRuntime> job, std::vector<std::string> steps, bool dry_run,
           bool allow_incomplete_video);
  void run_child(JobRuntime& job, const std::vector<std::string>& command, int& return_code);
  void finish(JobRuntime& job, int return_code);

  AppState& state_;
  mutable std::mutex mutex_;
  std::map<std::int64_t, std::shared_ptr<JobRuntime>> jobs_;
  std::vector<std::thread> threads_;
};

} // namespace tellvane::workbench
