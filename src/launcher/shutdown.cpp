#include "launcher/shutdown.h"

#include "support/logging.h"

#include <condition_variable>

namespace tellvane::launcher {

struct ShutdownRequest::Gate {
  std::mutex mutex;
  std::condition_variable idle;
  bool closed = false;
  int running = 0;
};

ShutdownRequest::ShutdownRequest(std::function<void()> stop_serving)
    : stop_serving_(std::move(stop_serving)), gate_(std::make_shared<Gate>()) {}

ShutdownRequest::~ShutdownRequest() {
  close();
}

void ShutdownRequest::add_action(std::function<void()> action) {
  std::lock_guard lock(actions_mutex_);
  actions_.push_back(std::move(action));
}

std::function<void()> ShutdownRequest::hook() {
  return [gate = gate_, this] {
    {
      std::lock_guard lock(gate->mutex);
      if (gate->closed) return;
      ++gate->running;
    }
    struct Leave {
      Gate& gate;
      ~Leave() {
        std::lock_guard lock(gate.mutex);
        --gate.running;
        gate.idle.notify_all();
      }
    } leave{*gate};
    run();
  };
}

void ShutdownRequest::close() {
  std::unique_lock lock(gate_->mutex);
  gate_->closed = true;
  gate_->idle.wait(lock, [this] { return gate_->running == 0; });
}

void ShutdownRequest::run() {
  auto log = logging::get("launcher");
  log->info("收到退出请求，正在收尾……");
  stop_serving_();
  std::vector<std::function<void()>> actions;
  {
    std::lock_guard lock(actions_mutex_);
    actions = actions_;
  }
  for (const auto& action : actions) {
    try {
      action();
    } catch (const std::exception& e) {
      log->warn("收尾动作失败：{}", e.what());
    }
  }
}

} // namespace tellvane::launcher
