#pragma once

// Steps that run beside the main flow of a pipeline run (images and covers while the audio is
// synthesised). The tasks of one set share a cancel flag: the first failure sets it so that the
// siblings stop before their next step, and the main flow sets it when it fails itself, so no
// image task keeps running behind a failed pipeline.

#include "production/production_errors.h"

#include <exception>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace tellvane::production {

struct BackgroundTask {
  std::string name; // the step it stands for: "images", "covers", "images+covers"
  std::function<void(const CancelFlag&)> run;
};

class BackgroundWork {
public:
  explicit BackgroundWork(std::vector<BackgroundTask> tasks);
  // Cancels and waits when nobody did: a thread must never outlive its set.
  ~BackgroundWork();
  BackgroundWork(const BackgroundWork&) = delete;
  BackgroundWork& operator=(const BackgroundWork&) = delete;

  // One thread per task, named "pipeline-{name}-{n}".
  void start();

  // Joins every thread; when tasks failed, prints the summary once (standard error) and
  // rethrows the first failure in task order, so that a background stop with status 2 ends
  // the process with 2.
  void wait();

  // Sets the flag and joins; calls already under way may finish. Failures are listed, not
  // raised.
  void cancel_and_wait() noexcept;

  bool joined() const noexcept { return joined_; }
  const std::vector<BackgroundTask>& tasks() const noexcept { return tasks_; }

private:
  void run_task(std::size_t index);
  void join_all() noexcept;
  void report_failures() noexcept;

  std::vector<BackgroundTask> tasks_;
  CancelFlag cancel_;
  std::vector<std::exception_ptr> errors_;
  std::vector<std::thread> threads_;
  bool joined_ = false;
  bool reported_ = false;
};

} // namespace tellvane::production
