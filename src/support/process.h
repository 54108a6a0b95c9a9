#pragma once

// Child processes, started from argument vectors only (never through a shell), optionally in a
// process group of their own so that a whole tree can be stopped at once.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace tellvane {

struct ProcessOptions {
  enum class Stream { inherit, pipe, null };

  std::filesystem::path cwd;                                   // empty: the current folder
  std::vector<std::pair<std::string, std::string>> env_extra;  // set in the child's environment
  Stream stdin_mode = Stream::null; // pipe is not offered for input: it reads as null
  // When set, standard input reads this file instead (whatever stdin_mode says): bytes for a
  // filter such as "-i pipe:0" without a writer thread racing the reader.
  std::filesystem::path stdin_file;
  Stream stdout_mode = Stream::inherit;
  Stream stderr_mode = Stream::inherit;
  bool merge_stderr = false;     // standard error goes wherever standard output goes
  bool new_process_group = false;
  std::uint32_t creation_flags = 0; // Windows process-creation flags; unused on POSIX
};

// A started child. Destroying a Process that is still running does not stop it; call
// wait() or kill_group() first when the child must not outlive its owner.
class Process {
public:
  static Process start(const std::vector<std::string>& argv, const ProcessOptions& options = {});

  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  pid_t pid() const { return pid_; }
  // Read ends of the pipes (-1 when not piped). The Process keeps ownership.
  int stdout_fd() const { return stdout_fd_; }
  int stderr_fd() const { return stderr_fd_; }
  void close_stdout();

  // The exit status: the code for a normal exit, minus the signal number for a killed child.
  // The waiting calls may be used from several threads at once (a reader and a canceller).
  int wait();
  std::optional<int> wait_for(std::chrono::milliseconds timeout);
  std::optional<int> try_wait();

  // Sends a signal to the child's process group (or the child alone when it has none).
  void signal(int sig);

private:
  Process() = default;
  pid_t pid_ = -1;
  bool group_ = false;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::optional<int> status_;
  std::unique_ptr<std::mutex> wait_mutex_ = std::make_unique<std::mutex>();
};

struct RunResult {
  int exit_code = -1;
  std::string out;
  std::string err;
  bool timed_out = false;
};

// Runs a program to completion, collecting its output. On time-out the child's group is killed
// and `timed_out` is set. Throws tellvane::Error when the program cannot be started.
RunResult run_capture(const std::vector<std::string>& argv,
                      std::optional<std::chrono::milliseconds> timeout = {},
                      ProcessOptions options = {});

// Starts a program without waiting for it and reaps it in the background.
void spawn_detached(const std::vector<std::string>& argv);

// Finds a program on PATH, like a shell would; nothing when it is not there.
std::optional<std::filesystem::path> find_program(const std::string& name);

} // namespace tellvane
