#pragma once

// Child processes, started from argument vectors only (never through a shell), optionally in a
// process group of their own so that a whole tree can be stopped at once.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace tellvane {

struct ProcessOptions {
  enum class Stream { inherit, pipe, null };

  std::filesystem::path cwd;                                  // empty: the current folder
  std::vector<std::pair<std::string, std::string>> env_extra; // set in the child's environment
  Stream stdin_mode = Stream::null; // pipe is not offered for input: it reads as null
  // When set, standard input reads this file instead (whatever stdin_mode says): bytes for a
  // filter such as "-i pipe:0" without a writer thread racing the reader.
  std::filesystem::path stdin_file;
  Stream stdout_mode = Stream::inherit;
  Stream stderr_mode = Stream::inherit;
  bool merge_stderr = false; // standard error goes wherever standard output goes
  bool new_process_group = false;
  // A console program started from a windowed one opens a console window of its own on Windows;
  // this keeps it hidden. Nothing to hide elsewhere.
  bool no_console_window = false;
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

  // Stops the child with its whole process group: SIGTERM, then SIGKILL after `grace` to
  // whatever of the group is still there. The group is followed past its leader: a pipeline that
  // exits on SIGTERM must not leave an ffmpeg that ignores it running.
  void stop_group(std::chrono::milliseconds grace);

private:
  Process() = default;
  pid_t pid_ = -1;
  bool group_ = false;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::optional<int> status_;
  std::unique_ptr<std::mutex> wait_mutex_ = std::make_unique<std::mutex>();
  // Where a child is reached through handles (Windows): the process and the job object that
  // stands for its group. Unused elsewhere.
  void* handle_ = nullptr;
  void* job_ = nullptr;
};

struct RunResult {
  int exit_code = -1;
  std::string out;
  std::string err;
  bool timed_out = false;
};

// This process's id.
pid_t current_process_id();

// Whether the process runs: a null signal reaches it and it is not a zombie (which still takes
// signals but runs no more; whether its parent reaps it soon is not ours to wait for). Ids <= 0
// never count.
bool process_alive(pid_t pid);

// Stops processes that are not our children (for a child of ours, Process::stop_group): SIGTERM
// to each, up to `grace` for them to end, polled every `poll`, then SIGKILL to the rest. Returns
// the ids still alive after that.
std::vector<pid_t> stop_processes(const std::vector<pid_t>& pids, std::chrono::milliseconds grace,
                                  std::chrono::milliseconds poll);

// Cuts a child's output into lines as the bytes arrive. "\n", "\r\n" and a lone "\r" all end a
// line, because progress meters rewrite their line with "\r" and would otherwise arrive as one
// huge line at the very end. Every line is handed over ending in "\n", as valid UTF-8, and a
// line longer than `max_line` bytes goes out in pieces cut between code points.
class LineSplitter {
public:
  using Sink = std::function<void(std::string line)>;
  explicit LineSplitter(Sink sink, std::size_t max_line = 8192);
  void feed(std::string_view bytes);
  // Hands over what is left without a line end.
  void finish();

private:
  void emit(std::string_view line);

  Sink sink_;
  std::size_t max_line_;
  std::string pending_;
  bool after_cr_ = false; // a "\n" right after "\r" ends nothing new
};

// Reads `fd` until its end, feeding every chunk to `lines`, then finishes it.
void read_lines(int fd, LineSplitter& lines);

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
