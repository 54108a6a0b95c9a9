#include "production/background_work.h"

#include "support/console.h"

#include <fmt/format.h>
#include <pthread.h>

namespace tellvane::production {

namespace {

std::pair<std::string, std::string> describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return {std::string(kind_name(kind_of(e))), e.what()};
  } catch (...) {
    return {"unknown", "未知错误"};
  }
}

} // namespace

BackgroundWork::BackgroundWork(std::vector<BackgroundTask> tasks)
    : tasks_(std::move(tasks)), cancel_(make_cancel_flag()), errors_(tasks_.size()) {}

BackgroundWork::~BackgroundWork() {
  if (!joined_) cancel_and_wait();
}

void BackgroundWork::start() {
  threads_.reserve(tasks_.size());
  for (std::size_t i = 0; i < tasks_.size(); ++i) {
    threads_.emplace_back([this, i] {
      // Named from inside, so the name is in place before the task's first line of work. The
      // kernel keeps at most 15 characters.
      const std::string name = fmt::format("pipeline-{}-{}", tasks_[i].name, i + 1).substr(0, 15);
      pthread_setname_np(pthread_self(), name.c_str());
      run_task(i);
    });
  }
}

void BackgroundWork::run_task(std::size_t index) {
  if (cancel_->load()) return;
  try {
    tasks_[index].run(cancel_);
  } catch (const PipelineCancelled&) {
    // A sibling failed first; that failure is the one worth reporting.
  } catch (...) {
    errors_[index] = std::current_exception();
    cancel_->store(true);
    auto [type, message] = describe(errors_[index]);
    console::print_err(fmt::format("[{}] 阶段失败 · {}: {}", tasks_[index].name, type, message));
  }
}

void BackgroundWork::join_all() noexcept {
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  joined_ = true;
}

void BackgroundWork::report_failures() noexcept {
  if (reported_) return;
  reported_ = true;
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < tasks_.size(); ++i) {
    if (!errors_[i]) continue;
    auto [type, message] = describe(errors_[i]);
    lines.push_back(fmt::format("  - {}: {}: {}", tasks_[i].name, type, message));
  }
  if (lines.empty()) return;
  console::print_err(fmt::format("[parallel] 后台阶段失败汇总（{} 项）：", lines.size()));
  for (const auto& line : lines)
    console::print_err(line);
}

void BackgroundWork::wait() {
  join_all();
  report_failures();
  for (const auto& error : errors_)
    if (error) std::rethrow_exception(error);
}

void BackgroundWork::cancel_and_wait() noexcept {
  cancel_->store(true);
  join_all();
  report_failures();
}

} // namespace tellvane::production
