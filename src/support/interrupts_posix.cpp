#include "support/interrupts.h"

#include <atomic>
#include <csignal>
#include <pthread.h>
#include <thread>

namespace tellvane {

// Ctrl+C and SIGTERM are taken by one thread with sigwait, so the handler may log and stop the
// server like any other code; every other thread keeps them blocked.
struct InterruptWatch::State {
  sigset_t set;
  std::atomic<bool> finished{false};
  std::thread thread;
};

InterruptWatch::InterruptWatch(std::function<void()> on_interrupt)
    : state_(std::make_unique<State>()) {
  State& state = *state_;
  sigemptyset(&state.set);
  sigaddset(&state.set, SIGINT);
  sigaddset(&state.set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &state.set, nullptr);
  state.thread = std::thread([&state, on_interrupt = std::move(on_interrupt)] {
    int sig = 0;
    sigwait(&state.set, &sig);
    if (!state.finished.exchange(true)) on_interrupt();
  });
}

InterruptWatch::~InterruptWatch() {
  if (!state_->finished.exchange(true))
    pthread_kill(state_->thread.native_handle(), SIGTERM); // only wakes sigwait
  state_->thread.join();
}

} // namespace tellvane
