/*
 * Starts child programs with posix_spawnp, wiring each standard stream to the inherited
 * descriptor, /dev/null or a close-on-exec pipe, and optionally makes the child the leader of a
 * new process group. A Process keeps the decoded exit status under its mutex, so try_wait, wait,
 * wait_for and signal share one reaping point and never act on a pid that was already reaped.
 * stop_group and stop_processes send SIGTERM, poll until a grace period passes, then send SIGKILL.
 * run_capture builds on start: it drains the output pipes with poll until they close or a deadline
 * passes, then collects the exit status or kills the group. find_program searches PATH for an
 * executable name.
 */
#include "support/environment.h"
#include "support/error.h"
#include "support/files.h"
#include "support/process.h"
#include "support/text.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tellvane {

namespace {

// A normal exit gives its code (0 to 255) and death by a signal gives minus the signal number, so
// SIGKILL yields -9; any other status gives -1.
int decode_status(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return -WTERMSIG(raw);
  return -1;
}

// Both ends are close-on-exec, so a spawned child keeps only the copy that is dup2'ed onto its
// stream. This type never closes its ends; Process::start closes each one itself.
struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
#if defined(__APPLE__)
    // macOS has no pipe2: a child spawned by another thread in between may inherit the ends,
    // which only delays the end of this pipe's output until that child exits.
    if (::pipe(fds) != 0)
      throw Error(ErrorKind::internal, std::string("无法创建管道：") + std::strerror(errno));
    for (int fd : fds)
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#else
    if (::pipe2(fds, O_CLOEXEC) != 0)
      throw Error(ErrorKind::internal, std::string("无法创建管道：") + std::strerror(errno));
#endif
    read = fds[0];
    write = fds[1];
  }
};

// Ties init and destroy of one file-actions list to scope, so the list is released even when a
// Pipe constructor throws inside start.
class SpawnActions {
public:
  SpawnActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

private:
  posix_spawn_file_actions_t actions_;
};

// For each extra variable, every snapshot entry starting with "NAME=" is dropped before the new
// one is appended, so the extra value wins and appears once. The match includes the "=", so
// setting PATH leaves "PATHX=..." alone.
std::vector<std::string> child_environment(const ProcessOptions& options) {
  std::vector<std::string> env = environment::snapshot();
  for (const auto& [name, value] : options.env_extra) {
    const std::string prefix = name + "=";
    std::erase_if(env, [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
    env.push_back(prefix + value);
  }
  return env;
}

// The pointers point into the caller's strings, which must outlive the result and not be resized.
// The trailing nullptr ends the list, as argv and envp require.
std::vector<char*> as_c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings)
    out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

} // namespace

// File actions run in the child in the order they are added: stdin, stdout, stderr, then chdir. A
// relative stdin_file therefore resolves against this process's directory, not options.cwd.
Process Process::start(const std::vector<std::string>& argv, const ProcessOptions& options) {
  if (argv.empty()) throw Error(ErrorKind::invalid, "启动子进程时缺少程序名");

  SpawnActions actions;
  std::optional<Pipe> out_pipe, err_pipe;
  // Inherit adds no action, so the child keeps this process's descriptor. Pipe dup2s the write end
  // onto the target; the copy loses close-on-exec, while the original end still closes at exec.
  auto wire = [&](ProcessOptions::Stream mode, int target, std::optional<Pipe>& pipe) {
    if (mode == ProcessOptions::Stream::null) {
      posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null", O_RDWR, 0);
    } else if (mode == ProcessOptions::Stream::pipe) {
      pipe.emplace();
      posix_spawn_file_actions_adddup2(actions.get(), pipe->write, target);
    }
  };
  // stdin_file takes precedence over stdin_mode, and any mode other than inherit, pipe included,
  // gives /dev/null, because no stdin pipe is ever made.
  if (!options.stdin_file.empty())
    posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, options.stdin_file.c_str(),
                                     O_RDONLY, 0);
  else if (options.stdin_mode != ProcessOptions::Stream::inherit)
    posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  wire(options.stdout_mode, STDOUT_FILENO, out_pipe);
  // Runs after stdout is wired, so stderr follows whatever stdout became (pipe, null or
  // inherited), and err_pipe stays empty.
  if (options.merge_stderr)
    posix_spawn_file_actions_adddup2(actions.get(), STDOUT_FILENO, STDERR_FILENO);
  else
    wire(options.stderr_mode, STDERR_FILENO, err_pipe);
  if (!options.cwd.empty())
    posix_spawn_file_actions_addchdir_np(actions.get(), options.cwd.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // An empty signal mask unblocks everything in the child, and SETSIGDEF resets the listed signals
  // to their defaults, so a signal ignored here, such as SIGPIPE, is not still ignored after exec.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 makes the child's own pid its group id, which lets kill(-pid) reach it and its
    // descendants.
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
  sigset_t empty_mask, defaults;
  sigemptyset(&empty_mask);
  posix_spawnattr_setsigmask(&attr, &empty_mask); // the launcher blocks signals in its threads
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGHUP, SIGCHLD})
    sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  // Copied because as_c_strings needs writable storage; both copies must live until posix_spawnp
  // returns.
  std::vector<std::string> args = argv;
  std::vector<std::string> env = child_environment(options);
  auto c_args = as_c_strings(args);
  auto c_env = as_c_strings(env);

  pid_t pid = -1;
  // posix_spawnp returns an error number rather than setting errno, hence strerror(rc).
  int rc = ::posix_spawnp(&pid, argv[0].c_str(), actions.get(), &attr, c_args.data(), c_env.data());
  posix_spawnattr_destroy(&attr);
  // The parent's write ends are closed whether or not the spawn succeeded: while one stays open
  // here, the reader never sees end of file.
  for (auto* p : {&out_pipe, &err_pipe})
    if (*p) ::close((*p)->write);
  if (rc != 0) {
    for (auto* p : {&out_pipe, &err_pipe})
      if (*p) ::close((*p)->read);
    throw Error(ErrorKind::internal, "无法启动程序 " + argv[0] + "：" + std::strerror(rc));
  }

  Process process;
  process.pid_ = pid;
  process.group_ = options.new_process_group;
  process.stdout_fd_ = out_pipe ? out_pipe->read : -1;
  process.stderr_fd_ = err_pipe ? err_pipe->read : -1;
  return process;
}

// Assignment swaps every field, so the moved-from object ends up with this object's initial state.
Process::Process(Process&& other) noexcept {
  *this = std::move(other);
}

Process& Process::operator=(Process&& other) noexcept {
  std::swap(pid_, other.pid_);
  std::swap(group_, other.group_);
  std::swap(stdout_fd_, other.stdout_fd_);
  std::swap(stderr_fd_, other.stderr_fd_);
  std::swap(status_, other.status_);
  std::swap(wait_mutex_, other.wait_mutex_);
  return *this;
}

// Only the descriptors are released; the child is neither signalled nor waited for, so dropping a
// running Process leaves it running.
Process::~Process() {
  for (int fd : {stdout_fd_, stderr_fd_})
    if (fd >= 0) ::close(fd);
}

// Setting -1 makes a second call, and the destructor, skip the descriptor that is already closed.
void Process::close_stdout() {
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
  stdout_fd_ = -1;
}

int Process::wait() {
  // Block until the child has ended without reaping it, so that a concurrent try_wait() and
  // this call never race for the same status.
  while (true) {
    if (auto status = try_wait()) return *status;
    siginfo_t info{};
    // WNOWAIT leaves the child waitable, so the loop goes back to try_wait, which reaps it under
    // the lock. Any failure other than EINTR, such as ECHILD, stores -1 so that the loop ends.
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno != EINTR) {
      std::lock_guard lock(*wait_mutex_);
      if (!status_) status_ = -1;
    }
  }
}

// The cached status makes repeated calls return the same value. waitpid with WNOHANG returns 0
// while the child runs, which leaves status_ empty.
std::optional<int> Process::try_wait() {
  std::lock_guard lock(*wait_mutex_);
  if (status_) return status_;
  int raw = 0;
  pid_t r = ::waitpid(pid_, &raw, WNOHANG);
  if (r == pid_)
    status_ = decode_status(raw);
  else if (r < 0 && errno != EINTR)
    status_ = -1;
  return status_;
}

// Polls with a doubling sleep (1, 2, 4 ms and so on, capped at 50 ms), so a quick child is noticed
// within milliseconds. The last sleep can overrun the deadline by up to 50 ms.
std::optional<int> Process::wait_for(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::milliseconds(1);
  while (true) {
    if (auto status = try_wait()) return status;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

void Process::signal(int sig) {
  // Holding the lock across kill keeps try_wait from reaping between the status check and the
  // kill. With group_ set, the negative pid signals the whole group.
  std::lock_guard lock(*wait_mutex_); // never signal a pid that was already reaped and reused
  if (status_ || pid_ <= 0) return;
  if (group_)
    ::kill(-pid_, sig);
  else
    ::kill(pid_, sig);
}

void Process::stop_group(std::chrono::milliseconds grace) {
  // A zombie leader still counts as a member of its group until it is reaped, hence try_wait().
  // Once the leader is reaped its id cannot be handed out again while its group has members.
  auto members_left = [this] {
    const bool leader_ended = try_wait().has_value();
    return group_ ? ::kill(-pid_, 0) == 0 : !leader_ended;
  };
  auto send = [this](int sig) {
    if (group_)
      ::kill(-pid_, sig);
    else
      signal(sig);
  };
  // Returns at once when no child was started or nothing is left, so a child that has already
  // ended is not signalled.
  if (pid_ <= 0 || !members_left()) return;
  send(SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (members_left()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      send(SIGKILL);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Only the leader is reaped here; after SIGKILL, the other group members are not waited for.
  wait();
}

pid_t current_process_id() {
  return ::getpid();
}

// kill with signal 0 fails for a missing process and for one this user may not signal (EPERM), and
// both count as not alive. A zombie still passes kill, so the state field in /proc is checked; if
// the file is unreadable, the process counts as alive.
bool process_alive(pid_t pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  // The state follows the name in parentheses, which may itself hold ") ".
  const auto stat = files::read_text(std::filesystem::path("/proc") / std::to_string(pid) / "stat");
  if (!stat) return true;
  const auto close = stat->rfind(')');
  // In "12 (a) b) Z 1", rfind finds the last ')' and the character two places after it is 'Z', so
  // the process counts as ended.
  return close == std::string::npos || close + 2 >= stat->size() || (*stat)[close + 2] != 'Z';
}

// Returns the pids still alive one poll interval after SIGKILL. Non-positive pids are never
// signalled and process_alive reports them as dead, so they never appear in the result.
std::vector<pid_t> stop_processes(const std::vector<pid_t>& pids, std::chrono::milliseconds grace,
                                  std::chrono::milliseconds poll) {
  auto survivors = [&] {
    std::vector<pid_t> alive;
    for (pid_t p : pids)
      if (process_alive(p)) alive.push_back(p);
    return alive;
  };
  for (pid_t p : pids)
    if (p > 0) ::kill(p, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  std::vector<pid_t> alive = survivors();
  while (!alive.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(poll);
    alive = survivors();
  }
  if (alive.empty()) return alive;
  for (pid_t p : alive)
    ::kill(p, SIGKILL);
  std::this_thread::sleep_for(poll);
  return survivors();
}

RunResult run_capture(const std::vector<std::string>& argv,
                      std::optional<std::chrono::milliseconds> timeout, ProcessOptions options) {
  // These settings override the caller's copy of the options, whatever it asked for.
  options.stdout_mode = ProcessOptions::Stream::pipe;
  if (!options.merge_stderr) options.stderr_mode = ProcessOptions::Stream::pipe;
  options.new_process_group = true; // a time-out must take the program's own children with it
  Process child = Process::start(argv, options);

  RunResult result;
  const auto deadline = timeout ? std::chrono::steady_clock::now() + *timeout
                                : std::chrono::steady_clock::time_point::max();
  struct Source {
    int fd;
    std::string* sink;
  };
  std::vector<Source> open_sources;
  if (child.stdout_fd() >= 0) open_sources.push_back({child.stdout_fd(), &result.out});
  if (child.stderr_fd() >= 0) open_sources.push_back({child.stderr_fd(), &result.err});

  char buf[65536];
  while (!open_sources.empty()) {
    // -1 makes poll wait with no limit when there is no time-out; otherwise it waits for the time
    // left, capped at 2^30 ms to fit an int.
    int wait_ms = -1;
    if (timeout) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        result.timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
    }
    std::vector<pollfd> fds;
    for (const auto& s : open_sources)
      fds.push_back({s.fd, POLLIN, 0});
    int ready = ::poll(fds.data(), fds.size(), wait_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) continue; // loop re-checks the deadline
    // Walking backwards lets erase remove source i without shifting the entries still to be
    // visited. POLLHUP is included so a closed pipe reads 0 and is dropped; fds is rebuilt on each
    // round to match open_sources.
    for (std::size_t i = fds.size(); i-- > 0;) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0)
        open_sources[i].sink->append(buf, static_cast<std::size_t>(n));
      else if (n == 0 || errno != EINTR)
        open_sources.erase(open_sources.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  if (result.timed_out) {
    child.signal(SIGKILL);
    result.exit_code = child.wait();
    return result;
  }
  // The pipes can close before the child exits, so the rest of the time-out still bounds the exit.
  // left is clamped at 0, which makes wait_for check once and return.
  if (timeout) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    auto status = child.wait_for(std::max(left, std::chrono::milliseconds(0)));
    if (!status) {
      result.timed_out = true;
      child.signal(SIGKILL);
      result.exit_code = child.wait();
      return result;
    }
    result.exit_code = *status;
  } else {
    result.exit_code = child.wait();
  }
  return result;
}

// A name containing '/' is checked as given, relative to the working directory. Otherwise each
// PATH entry is tried in order, with an empty entry standing for ".", so "a::b" tries a, then .,
// then b.
std::optional<std::filesystem::path> find_program(const std::string& name) {
  if (name.find('/') != std::string::npos)
    return ::access(name.c_str(), X_OK) == 0 ? std::optional<std::filesystem::path>(name)
                                             : std::nullopt;
  auto path = environment::get("PATH").value_or("/usr/bin:/bin");
  for (const auto& dir : text::split(path, ":")) {
    std::filesystem::path candidate = std::filesystem::path(dir.empty() ? "." : dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

} // namespace tellvane
