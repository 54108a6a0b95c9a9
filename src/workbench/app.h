#pragma once

// The workbench HTTP application: the server object, its start-up and its routes.

#include "workbench/app_state.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tellvane::workbench {

// Reads the application version (installer/VERSION in a development run, VERSION beside a
// packaged executable); nothing for a missing, empty or placeholder version.
std::optional<std::string> app_version();

class App {
public:
  explicit App(AppPaths paths);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Binds the listening socket; false when the address is taken.
  bool bind(const std::string& host, int port);
  // Prepares the database and the products folder; call once before run().
  void start_up();
  // Serves until stop() is called. Blocks the calling thread.
  void run();
  // Ends run(); safe from any thread, any number of times.
  void stop();
  bool is_running() const;

  // The callback POST /api/shutdown runs on a background thread; replaces any earlier one.
  void register_shutdown_hook(std::function<void()> hook);

  AppState& state();

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

} // namespace tellvane::workbench
