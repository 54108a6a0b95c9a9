#pragma once

// A workbench answering on a free loopback port from a thread of its own, stopped again when
// the object goes away.

#include "common/ports.h"
#include "workbench/app.h"

#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>
#include <thread>

namespace tellvane::testing {

class ServedApp {
public:
  explicit ServedApp(const workbench::AppPaths& paths)
      : app_(std::make_unique<workbench::App>(paths)), port_(free_port_run(1)) {
    if (!app_->bind("127.0.0.1", port_)) throw std::runtime_error("cannot bind the workbench");
    app_->start_up();
    thread_ = std::thread([this] { app_->run(); });
    while (!app_->is_running())
      std::this_thread::yield();
  }
  ~ServedApp() {
    app_->stop();
    thread_.join();
  }
  ServedApp(const ServedApp&) = delete;
  ServedApp& operator=(const ServedApp&) = delete;

  workbench::App& app() { return *app_; }
  int port() const { return port_; }

private:
  std::unique_ptr<workbench::App> app_;
  int port_;
  std::thread thread_;
};

} // namespace tellvane::testing
