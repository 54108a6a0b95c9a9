#include "support/error.h"
#include "support/process.h"
#include "support/text.h"
#include "support/utf16.h"
#include "support/windows_argv.h"

#include <algorithm>
#include <condition_variable>
#include <fcntl.h>
#include <io.h>
#include <system_error>
#include <thread>
#include <windows.h>

namespace tellvane {

namespace {

// Windows has no signals. A child that is stopped is terminated with minus the signal's number as
// its exit code, so wait() reports it the way it does on POSIX (minus the signal number).
constexpr int kKillSignal = 9;

std::wstring wide(std::string_view text) {
  const std::u16string units = utf16::from_utf8(text);
  return std::wstring(units.begin(), units.end());
}

std::string narrow(std::wstring_view text) {
  return utf16::to_utf8(std::u16string(text.begin(), text.end()));
}

std::string reason(DWORD code) {
  return std::system_category().message(static_cast<int>(code)) + " (" + std::to_string(code) + ")";
}

struct HandleCloser {
  void operator()(HANDLE handle) const {
    if (handle && handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
  }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

UniqueHandle inheritable_null(DWORD access) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE h = ::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    throw Error(ErrorKind::internal, "无法打开空设备：" + reason(::GetLastError()));
  return UniqueHandle(h);
}

// Our own standard handle, duplicated as inheritable: the one we hold need not be, and the
// child may only inherit what is on its handle list. A windowed start has none: NUL instead.
UniqueHandle inheritable_copy_of(DWORD which, DWORD access) {
  HANDLE own = ::GetStdHandle(which);
  HANDLE copy = nullptr;
  if (own && own != INVALID_HANDLE_VALUE &&
      ::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &copy, 0, TRUE,
                        DUPLICATE_SAME_ACCESS))
    return UniqueHandle(copy);
  return inheritable_null(access);
}

struct Pipe {
  UniqueHandle read;  // ours, never inherited
  UniqueHandle write; // the child's
  Pipe() {
    HANDLE r = nullptr, w = nullptr;
    if (!::CreatePipe(&r, &w, nullptr, 0))
      throw Error(ErrorKind::internal, "无法创建管道：" + reason(::GetLastError()));
    read.reset(r);
    write.reset(w);
    ::SetHandleInformation(w, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  }
};

// Descriptors of the C runtime, so that callers read a child's output with the same calls on
// every platform.
int to_descriptor(UniqueHandle handle) {
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle.get()), _O_RDONLY | _O_BINARY);
  if (fd < 0) throw Error(ErrorKind::internal, "无法读取子进程输出");
  handle.release(); // the descriptor owns it now
  return fd;
}

bool same_name(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

std::wstring_view variable_name(std::wstring_view entry) {
  // Entries such as "=C:=C:\work" keep per-drive folders; their name starts after the first "=".
  return entry.substr(0, entry.find(L'=', 1));
}

// Our environment with the extra variables set, as the block CreateProcessW takes: names are
// compared without case, and the block is sorted by name the same way.
std::wstring environment_block(const ProcessOptions& options) {
  std::vector<std::wstring> entries;
  if (wchar_t* block = ::GetEnvironmentStringsW()) {
    for (const wchar_t* p = block; *p; p += std::wcslen(p) + 1)
      entries.emplace_back(p);
    ::FreeEnvironmentStringsW(block);
  }
  for (const auto& [name, value] : options.env_extra) {
    const std::wstring wide_name = wide(name);
    std::erase_if(entries,
                  [&](const std::wstring& e) { return same_name(variable_name(e), wide_name); });
    entries.push_back(wide_name + L"=" + wide(value));
  }
  std::sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
    const std::wstring_view left = variable_name(a), right = variable_name(b);
    return ::CompareStringOrdinal(left.data(), static_cast<int>(left.size()), right.data(),
                                  static_cast<int>(right.size()), TRUE) == CSTR_LESS_THAN;
  });
  std::wstring out;
  for (const auto& e : entries) {
    out += e;
    out.push_back(L'\0');
  }
  out.push_back(L'\0');
  return out;
}

bool is_file(const std::filesystem::path& candidate) {
  const DWORD attributes = ::GetFileAttributesW(candidate.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool runs_through_cmd(const std::filesystem::path& program) {
  const std::string extension = text::ascii_lower(narrow(program.extension().wstring()));
  return extension == ".bat" || extension == ".cmd";
}

class AttributeList {
public:
  explicit AttributeList(std::vector<HANDLE>& inherited) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!::InitializeProcThreadAttributeList(list_, 1, 0, &size))
      throw Error(ErrorKind::internal, "无法准备子进程属性：" + reason(::GetLastError()));
    if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                     inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
      ::DeleteProcThreadAttributeList(list_);
      throw Error(ErrorKind::internal, "无法准备子进程属性：" + reason(::GetLastError()));
    }
  }
  ~AttributeList() { ::DeleteProcThreadAttributeList(list_); }
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

private:
  std::vector<char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

DWORD active_processes(HANDLE job) {
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
  if (!::QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &info, sizeof info,
                                   nullptr))
    return 0;
  return info.ActiveProcesses;
}

} // namespace

Process Process::start(const std::vector<std::string>& argv, const ProcessOptions& options) {
  if (argv.empty()) throw Error(ErrorKind::invalid, "启动子进程时缺少程序名");
  const auto program = find_program(argv[0]);
  if (!program) throw Error(ErrorKind::internal, "无法启动程序 " + argv[0] + "：找不到该程序");
  // cmd.exe would read the arguments of a batch file with its own rules, and a quote or "&" in a
  // topic name would run as a command.
  if (runs_through_cmd(*program))
    throw Error(ErrorKind::invalid, "无法启动程序 " + argv[0] + "：不运行批处理文件");

  std::optional<Pipe> out_pipe, err_pipe;
  UniqueHandle in_handle, out_copy, err_copy;
  if (!options.stdin_file.empty()) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    in_handle.reset(::CreateFileW(options.stdin_file.c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (in_handle.get() == INVALID_HANDLE_VALUE)
      throw Error(ErrorKind::internal, "无法启动程序 " + argv[0] + "：" + reason(::GetLastError()));
  } else if (options.stdin_mode == ProcessOptions::Stream::inherit) {
    in_handle = inheritable_copy_of(STD_INPUT_HANDLE, GENERIC_READ);
  } else {
    in_handle = inheritable_null(GENERIC_READ);
  }
  auto wire = [](ProcessOptions::Stream mode, DWORD which, std::optional<Pipe>& pipe,
                 UniqueHandle& copy) -> HANDLE {
    if (mode == ProcessOptions::Stream::pipe) {
      pipe.emplace();
      return pipe->write.get();
    }
    copy = mode == ProcessOptions::Stream::null ? inheritable_null(GENERIC_WRITE)
                                                : inheritable_copy_of(which, GENERIC_WRITE);
    return copy.get();
  };
  HANDLE out_handle = wire(options.stdout_mode, STD_OUTPUT_HANDLE, out_pipe, out_copy);
  HANDLE err_handle = options.merge_stderr
                          ? out_handle
                          : wire(options.stderr_mode, STD_ERROR_HANDLE, err_pipe, err_copy);

  // Only these handles reach the child: without the list it would inherit every inheritable
  // handle of ours that happens to be open, another child's pipe among them, whose reader
  // would then never see its end.
  std::vector<HANDLE> inherited{in_handle.get(), out_handle};
  if (err_handle != out_handle) inherited.push_back(err_handle);
  AttributeList attributes(inherited);

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = in_handle.get();
  startup.StartupInfo.hStdOutput = out_handle;
  startup.StartupInfo.hStdError = err_handle;
  startup.lpAttributeList = attributes.get();

  DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
  if (options.no_console_window) flags |= CREATE_NO_WINDOW;
  UniqueHandle job;
  if (options.new_process_group) {
    job.reset(::CreateJobObjectW(nullptr, nullptr));
    if (!job) throw Error(ErrorKind::internal, "无法创建作业对象：" + reason(::GetLastError()));
    // Suspended until it is in the job, so that nothing it starts can escape the group.
    flags |= CREATE_SUSPENDED | CREATE_NEW_PROCESS_GROUP;
  }

  std::wstring command_line = wide(windows_argv::command_line(argv));
  std::wstring environment;
  if (!options.env_extra.empty()) environment = environment_block(options);
  const std::wstring cwd = options.cwd.wstring();

  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(program->c_str(), command_line.data(), nullptr, nullptr, TRUE, flags,
                        environment.empty() ? nullptr : environment.data(),
                        cwd.empty() ? nullptr : cwd.c_str(), &startup.StartupInfo, &info))
    throw Error(ErrorKind::internal, "无法启动程序 " + argv[0] + "：" + reason(::GetLastError()));
  UniqueHandle thread(info.hThread);
  UniqueHandle handle(info.hProcess);
  if (job) {
    if (!::AssignProcessToJobObject(job.get(), info.hProcess)) {
      const DWORD code = ::GetLastError();
      ::TerminateProcess(info.hProcess, static_cast<UINT>(-kKillSignal));
      throw Error(ErrorKind::internal, "无法启动程序 " + argv[0] + "：" + reason(code));
    }
    ::ResumeThread(info.hThread);
  }

  Process process;
  process.pid_ = static_cast<pid_t>(info.dwProcessId);
  process.group_ = options.new_process_group;
  process.handle_ = handle.release();
  process.job_ = job.release();
  // The child holds its own copies of the write ends now; ours must go, or the reader would
  // never see the end of the output.
  for (auto* pipe : {&out_pipe, &err_pipe})
    if (*pipe) (*pipe)->write.reset();
  process.stdout_fd_ = out_pipe ? to_descriptor(std::move(out_pipe->read)) : -1;
  process.stderr_fd_ = err_pipe ? to_descriptor(std::move(err_pipe->read)) : -1;
  return process;
}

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
  std::swap(handle_, other.handle_);
  std::swap(job_, other.job_);
  return *this;
}

Process::~Process() {
  for (int fd : {stdout_fd_, stderr_fd_})
    if (fd >= 0) ::_close(fd);
  // Closing the job does not end its processes: a Process dropped while running does not stop it.
  for (void* h : {handle_, job_})
    if (h) ::CloseHandle(h);
}

void Process::close_stdout() {
  if (stdout_fd_ >= 0) ::_close(stdout_fd_);
  stdout_fd_ = -1;
}

std::optional<int> Process::try_wait() {
  std::lock_guard lock(*wait_mutex_);
  if (status_ || !handle_) return status_;
  const DWORD state = ::WaitForSingleObject(handle_, 0);
  if (state == WAIT_OBJECT_0) {
    DWORD code = 0;
    status_ = ::GetExitCodeProcess(handle_, &code) ? static_cast<int>(code) : -1;
  } else if (state == WAIT_FAILED) {
    status_ = -1;
  }
  return status_;
}

int Process::wait() {
  // Several threads may wait on one process handle at once; the status is read under the lock.
  while (true) {
    if (auto status = try_wait()) return *status;
    if (::WaitForSingleObject(handle_, INFINITE) == WAIT_FAILED) {
      std::lock_guard lock(*wait_mutex_);
      if (!status_) status_ = -1;
    }
  }
}

std::optional<int> Process::wait_for(std::chrono::milliseconds timeout) {
  if (auto status = try_wait()) return status;
  const auto ms = std::clamp<long long>(timeout.count(), 0, INFINITE - 1);
  ::WaitForSingleObject(handle_, static_cast<DWORD>(ms));
  return try_wait();
}

void Process::signal(int sig) {
  std::lock_guard lock(*wait_mutex_);
  if (status_ || !handle_) return;
  const auto code = static_cast<UINT>(-sig);
  if (job_)
    ::TerminateJobObject(job_, code);
  else
    ::TerminateProcess(handle_, code);
}

void Process::stop_group(std::chrono::milliseconds grace) {
  if (!handle_) return;
  auto members_left = [this] {
    const bool leader_ended = try_wait().has_value();
    return job_ ? active_processes(job_) > 0 : !leader_ended;
  };
  if (!members_left()) return;
  // Ctrl+Break is the only polite stop Windows has for a console program, and it reaches only a
  // group that shares our console: a child started without a window has a console of its own.
  // Where it reaches nobody the grace only passes, and the group is ended.
  bool asked = false;
  if (group_) asked = ::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(pid_));
  if (asked) {
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (members_left() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (job_ && active_processes(job_) > 0) {
    ::TerminateJobObject(job_, static_cast<UINT>(-kKillSignal));
  } else if (!try_wait()) {
    signal(kKillSignal);
  }
  wait();
}

pid_t current_process_id() {
  return static_cast<pid_t>(::GetCurrentProcessId());
}

bool process_alive(pid_t pid) {
  if (pid <= 0) return false;
  UniqueHandle h(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                               static_cast<DWORD>(pid)));
  return h && ::WaitForSingleObject(h.get(), 0) == WAIT_TIMEOUT;
}

std::vector<pid_t> stop_processes(const std::vector<pid_t>& pids, std::chrono::milliseconds grace,
                                  std::chrono::milliseconds poll) {
  // A process that is not our child and has no window of ours cannot be asked to stop on Windows;
  // it is ended at once and the grace only waits for it to be gone.
  for (pid_t p : pids) {
    if (p <= 0) continue;
    UniqueHandle h(::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(p)));
    if (h) ::TerminateProcess(h.get(), static_cast<UINT>(-kKillSignal));
  }
  auto survivors = [&] {
    std::vector<pid_t> alive;
    for (pid_t p : pids)
      if (process_alive(p)) alive.push_back(p);
    return alive;
  };
  const auto deadline = std::chrono::steady_clock::now() + grace;
  std::vector<pid_t> alive = survivors();
  while (!alive.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(poll);
    alive = survivors();
  }
  return alive;
}

RunResult run_capture(const std::vector<std::string>& argv,
                      std::optional<std::chrono::milliseconds> timeout, ProcessOptions options) {
  options.stdout_mode = ProcessOptions::Stream::pipe;
  if (!options.merge_stderr) options.stderr_mode = ProcessOptions::Stream::pipe;
  options.new_process_group = true; // a time-out must take the program's own children with it
  Process child = Process::start(argv, options);

  RunResult result;
  const auto deadline = timeout ? std::chrono::steady_clock::now() + *timeout
                                : std::chrono::steady_clock::time_point::max();
  // Windows cannot wait on several pipes at once: one reader thread per pipe, and the pipes end
  // when the last process of the job that holds a write end is gone.
  std::mutex mutex;
  std::condition_variable done;
  int open_readers = 0;
  std::vector<std::thread> readers;
  auto read_into = [&](int fd, std::string& text) {
    {
      std::lock_guard lock(mutex);
      ++open_readers;
    }
    readers.emplace_back([&mutex, &done, &open_readers, fd, sink = &text] {
      char buf[65536];
      while (true) {
        const int n = ::_read(fd, buf, sizeof buf);
        if (n <= 0) break;
        sink->append(buf, static_cast<std::size_t>(n));
      }
      std::lock_guard lock(mutex);
      --open_readers;
      done.notify_all();
    });
  };
  if (child.stdout_fd() >= 0) read_into(child.stdout_fd(), result.out);
  if (child.stderr_fd() >= 0) read_into(child.stderr_fd(), result.err);
  {
    std::unique_lock lock(mutex);
    result.timed_out = !done.wait_until(lock, deadline, [&] { return open_readers == 0; });
  }
  if (!result.timed_out && timeout) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    result.timed_out = !child.wait_for(std::max(left, std::chrono::milliseconds(0)));
  }
  if (result.timed_out) child.signal(kKillSignal);
  for (auto& reader : readers)
    reader.join();
  result.exit_code = child.wait();
  return result;
}

std::optional<std::filesystem::path> find_program(const std::string& name) {
  namespace fs = std::filesystem;
  // Only programs proper: batch files are refused by Process::start, so they are not offered.
  const std::vector<std::wstring> extensions{L"", L".exe", L".com"};
  auto with_extension = [&](const fs::path& base) -> std::optional<fs::path> {
    for (const auto& extension : extensions) {
      if (extension.empty() && !base.has_extension()) continue;
      fs::path candidate = base;
      candidate += extension;
      if (is_file(candidate)) return candidate;
    }
    return std::nullopt;
  };
  const fs::path given(wide(name));
  if (name.find_first_of("/\\:") != std::string::npos) return with_extension(given);
  // Unlike CreateProcessW's own search, neither our folder nor the current one comes first: a
  // file of the same name in a topic folder must not stand in for the program on PATH.
  std::wstring path(32767, L'\0');
  const DWORD length = ::GetEnvironmentVariableW(L"PATH", path.data(), 32767);
  path.resize(length < 32767 ? length : 0);
  for (const auto& dir : text::split(narrow(path), ";")) {
    const std::string folder = text::strip_chars(dir, U"\"");
    if (folder.empty()) continue;
    if (auto found = with_extension(fs::path(wide(folder)) / given)) return found;
  }
  return std::nullopt;
}

} // namespace tellvane
