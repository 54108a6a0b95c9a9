#pragma once

// Small tools shared by the tests: capturing what the code under test prints (the
// pipeline's output is its protocol), gates that let threads of a test meet, and reading a
// child process's lines without hanging the suite when the child misbehaves.

#include "support/text.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tellvane::testing {

// Generous bound for a thread or child to reach a meeting point; only ever hit when the code
// under test is broken (it would otherwise hang), never a measure of speed.
inline constexpr std::chrono::seconds kMeetingLimit{30};

struct Captured {
  std::string out;
  std::string err;

  std::vector<std::string> out_lines() const { return text::split_lines(out); }
  std::vector<std::string> err_lines() const { return text::split_lines(err); }
};

namespace detail {
inline std::string slurp_fd(int fd) {
  std::string s;
  char buffer[4096];
  ::lseek(fd, 0, SEEK_SET);
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
    s.append(buffer, static_cast<std::size_t>(n));
  return s;
}
} // namespace detail

// Runs fn with standard output and error redirected into files, at the descriptor level, so
// lines printed by any thread are caught. Assertions belong after the call: a failure message
// printed inside would be captured too.
template <typename F> Captured capture_output(F&& fn) {
  std::fflush(nullptr);
  char out_name[] = "/tmp/tellvane-out-XXXXXX";
  char err_name[] = "/tmp/tellvane-err-XXXXXX";
  const int out_fd = ::mkstemp(out_name);
  const int err_fd = ::mkstemp(err_name);
  if (out_fd < 0 || err_fd < 0) throw std::runtime_error("cannot create capture files");
  ::unlink(out_name);
  ::unlink(err_name);
  const int saved_out = ::dup(1);
  const int saved_err = ::dup(2);
  ::dup2(out_fd, 1);
  ::dup2(err_fd, 2);
  auto restore = [&] {
    std::fflush(nullptr);
    ::dup2(saved_out, 1);
    ::dup2(saved_err, 2);
    ::close(saved_out);
    ::close(saved_err);
  };
  try {
    fn();
  } catch (...) {
    restore();
    ::close(out_fd);
    ::close(err_fd);
    throw;
  }
  restore();
  Captured c{detail::slurp_fd(out_fd), detail::slurp_fd(err_fd)};
  ::close(out_fd);
  ::close(err_fd);
  return c;
}

// A one-way meeting point between threads.
class Gate {
public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  bool is_open() {
    std::lock_guard lock(mutex_);
    return open_;
  }
  // False when the gate stayed shut for kMeetingLimit: the other side never came.
  bool wait() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kMeetingLimit, [&] { return open_; });
  }

private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Waits for a flag set by code that does not notify (the pipeline's cancel flag).
inline bool wait_for_flag(const std::atomic<bool>& flag) {
  const auto deadline = std::chrono::steady_clock::now() + kMeetingLimit;
  while (!flag.load()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Reads one line from a pipe; nothing at end of file or when no line came within kMeetingLimit.
// `pending` keeps bytes read past the line for the next call.
inline std::optional<std::string> read_line(int fd, std::string& pending) {
  const auto deadline = std::chrono::steady_clock::now() + kMeetingLimit;
  while (true) {
    if (auto nl = pending.find('\n'); nl != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buffer[1024];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;
    pending.append(buffer, static_cast<std::size_t>(n));
  }
}

} // namespace tellvane::testing
