#include "support/file_lock.h"

#include <algorithm>
#include <fcntl.h>
#include <io.h>
#include <system_error>
#include <utility>
#include <windows.h>

namespace tellvane {

namespace {

// Windows locks are mandatory for the bytes they cover: a lock over the content would keep
// another process from reading who holds it. One byte far past the few bytes of content is
// locked instead, which excludes other lockers exactly like a lock on the whole file.
constexpr DWORD kLockOffsetLow = 0x40000000;

HANDLE handle_of(int fd) {
  return reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
}

OVERLAPPED at_lock_byte() {
  OVERLAPPED where{};
  where.Offset = kLockOffsetLow;
  return where;
}

} // namespace

FileLock FileLock::open(const std::filesystem::path& path) {
  // No security attributes: the handle is not inheritable, so a child cannot keep the lock alive.
  // Every sharing mode, so that the file may be read, rewritten and removed while it is open, as
  // on POSIX.
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                            path.string());
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDWR | _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(h);
    throw std::system_error(EMFILE, std::generic_category(), path.string());
  }
  return FileLock(fd, path);
}

FileLock::FileLock(FileLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), locked_(std::exchange(other.locked_, false)),
      path_(std::move(other.path_)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    close_fd();
    fd_ = std::exchange(other.fd_, -1);
    locked_ = std::exchange(other.locked_, false);
    path_ = std::move(other.path_);
  }
  return *this;
}

FileLock::~FileLock() {
  close_fd();
}

void FileLock::close_fd() noexcept {
  if (fd_ < 0) return;
  unlock();
  ::_close(fd_); // closes the handle too
  fd_ = -1;
}

bool FileLock::try_lock() {
  if (fd_ < 0) return false;
  if (locked_) return true;
  OVERLAPPED where = at_lock_byte();
  locked_ = ::LockFileEx(handle_of(fd_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1,
                         0, &where) != 0;
  return locked_;
}

void FileLock::unlock() noexcept {
  if (fd_ >= 0 && locked_) {
    OVERLAPPED where = at_lock_byte();
    ::UnlockFileEx(handle_of(fd_), 0, 1, 0, &where);
  }
  locked_ = false;
}

void FileLock::write_content(std::string_view text) noexcept {
  if (fd_ < 0) return;
  HANDLE h = handle_of(fd_);
  LARGE_INTEGER start{};
  if (!::SetFilePointerEx(h, start, nullptr, FILE_BEGIN) || !::SetEndOfFile(h)) return;
  std::size_t done = 0;
  while (done < text.size()) {
    DWORD written = 0;
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 1 << 20));
    if (!::WriteFile(h, text.data() + done, chunk, &written, nullptr) || written == 0) return;
    done += written;
  }
}

std::string FileLock::read_content() const {
  std::string out;
  if (fd_ < 0) return out;
  HANDLE h = handle_of(fd_);
  char buffer[256];
  while (out.size() < 4096) {
    // An offset in the OVERLAPPED reads at that place without disturbing a writer's position.
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(out.size());
    DWORD n = 0;
    if (!::ReadFile(h, buffer, sizeof buffer, &n, &where) || n == 0) break;
    out.append(buffer, n);
  }
  return out;
}

} // namespace tellvane
