#include "workbench/worker_pool.h"

#include <pthread.h>

namespace tellvane::workbench {

WorkerPool::WorkerPool(std::size_t warm_threads, std::size_t max_threads,
                       std::chrono::milliseconds idle_exit)
    : warm_(warm_threads), max_(std::max(max_threads, std::size_t{1})), idle_exit_(idle_exit) {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < warm_; ++i)
    start_thread();
}

WorkerPool::~WorkerPool() {
  shutdown();
}

void WorkerPool::start_thread() {
  const std::size_t id = next_id_++;
  threads_.emplace(id, std::thread([this, id] { work(id); }));
}

void WorkerPool::join_departed() {
  for (std::size_t id : departed_) {
    auto it = threads_.find(id);
    if (it != threads_.end()) {
      it->second.join();
      threads_.erase(it);
    }
  }
  departed_.clear();
}

void WorkerPool::enqueue(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    join_departed();
    tasks_.push_back(std::move(task));
    // A thread that cannot be started leaves the task queued for the next free worker.
    if (idle_ < tasks_.size() && threads_.size() - departed_.size() < max_) {
      try {
        start_thread();
      } catch (const std::system_error&) {
      }
    }
  }
  wake_.notify_one();
}

void WorkerPool::shutdown() {
  std::map<std::size_t, std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
  }
  wake_.notify_all();
  {
    std::lock_guard lock(mutex_);
    threads = std::move(threads_);
    threads_.clear();
    departed_.clear();
  }
  for (auto& [id, thread] : threads)
    if (thread.joinable()) thread.join();
}

void WorkerPool::work(std::size_t id) {
  pthread_setname_np(pthread_self(), "http-worker");
  std::unique_lock lock(mutex_);
  while (true) {
    ++idle_;
    const bool woke =
        wake_.wait_for(lock, idle_exit_, [this] { return stopping_ || !tasks_.empty(); });
    --idle_;
    if (stopping_ && tasks_.empty()) return;
    if (!woke) {
      if (threads_.size() - departed_.size() > warm_) {
        departed_.push_back(id); // joined by the next enqueue or by shutdown
        return;
      }
      continue;
    }
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    lock.lock();
  }
}

} // namespace tellvane::workbench
