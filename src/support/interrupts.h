#pragma once

// A request from outside to stop the program: Ctrl+C in its terminal, or the system asking it to
// end (SIGTERM on POSIX; Ctrl+Break or closing the console window on Windows).

#include <functional>
#include <memory>

namespace tellvane {

// While it lives, the first such request runs `on_interrupt` once, on a thread of its own, where
// it may log and stop the server like any other code. Only one may live at a time.
class InterruptWatch {
public:
  explicit InterruptWatch(std::function<void()> on_interrupt);
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

private:
  struct State;
  std::unique_ptr<State> state_;
};

} // namespace tellvane
