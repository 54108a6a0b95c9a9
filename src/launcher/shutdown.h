#pragma once

// The one shutdown request of the desktop mode: stop serving, then run the extra actions.
//
// POST /api/shutdown runs the request on a thread of its own that nobody joins, so it may still
// be running when the desktop mode returns and the server and tray it stops go away with its
// stack. The callback handed to the workbench therefore shares a gate, not the request: close()
// (also run by the destructor) waits for a request in progress and turns every later one into a
// no-op, so the objects a request touches outlive it.

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace tellvane::launcher {

class ShutdownRequest {
public:
  explicit ShutdownRequest(std::function<void()> stop_serving);
  ~ShutdownRequest();
  ShutdownRequest(const ShutdownRequest&) = delete;
  ShutdownRequest& operator=(const ShutdownRequest&) = delete;

  // Runs after the server has been told to stop, in the order added; a failure is logged and
  // the next action still runs.
  void add_action(std::function<void()> action);

  // The callback for the workbench's shutdown hook; it may be called from any thread, also after
  // this object is gone (it then does nothing).
  std::function<void()> hook();

  // Waits for a request in progress to finish; later requests do nothing.
  void close();

private:
  struct Gate;
  void run();

  std::function<void()> stop_serving_;
  std::mutex actions_mutex_;
  std::vector<std::function<void()>> actions_;
  std::shared_ptr<Gate> gate_;
};

} // namespace tellvane::launcher
