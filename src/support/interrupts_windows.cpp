#include "support/interrupts.h"

#include <functional>
#include <mutex>
#include <windows.h>

namespace tellvane {

namespace {

struct Watch {
  std::function<void()> on_interrupt;
  bool finished = false;
};

// The console calls its handler without an argument of ours: the one living watch is kept here,
// and the lock is held while a request runs, so the watch cannot go away under it.
std::mutex watch_mutex;
Watch* current_watch = nullptr;

// The system runs the handler on a thread it creates for the event, which is the thread of their
// own that the requests run on. After a close event the process ends once the handler returns,
// so the request runs to its end first.
BOOL WINAPI on_console_event(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
  std::lock_guard lock(watch_mutex);
  if (!current_watch) return FALSE;
  if (!current_watch->finished) {
    current_watch->finished = true;
    try {
      current_watch->on_interrupt();
    } catch (...) {
      // The system's thread must not see it; the program is stopping either way.
    }
  }
  return TRUE;
}

} // namespace

struct InterruptWatch::State : Watch {};

InterruptWatch::InterruptWatch(std::function<void()> on_interrupt)
    : state_(std::make_unique<State>()) {
  state_->on_interrupt = std::move(on_interrupt);
  {
    std::lock_guard lock(watch_mutex);
    current_watch = state_.get();
  }
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

InterruptWatch::~InterruptWatch() {
  ::SetConsoleCtrlHandler(on_console_event, FALSE);
  std::lock_guard lock(watch_mutex); // a request already under way ends first
  current_watch = nullptr;
}

} // namespace tellvane
