#pragma once

// The server's connection workers. A fixed pool would let a few open event streams or long
// script generations take every thread, and ping, cancel and the API would stop answering.
// This pool keeps a few idle threads warm and starts another whenever all are busy, up to a
// ceiling far above what one person's browser opens; threads beyond the warm ones leave after a
// quiet spell.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <httplib.h>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace tellvane::workbench {

class WorkerPool : public httplib::TaskQueue {
public:
  WorkerPool(std::size_t warm_threads, std::size_t max_threads,
             std::chrono::milliseconds idle_exit = std::chrono::seconds(30));
  ~WorkerPool() override;
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void enqueue(std::function<void()> task) override;
  void shutdown() override;

private:
  void work(std::size_t id);
  void start_thread();  // holds mutex_
  void join_departed(); // holds mutex_

  const std::size_t warm_;
  const std::size_t max_;
  const std::chrono::milliseconds idle_exit_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::map<std::size_t, std::thread> threads_;
  std::vector<std::size_t> departed_;
  std::size_t next_id_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

} // namespace tellvane::workbench
