/*
 * Implements FileLock with flock on one descriptor opened for reading and appending. open creates
 * the file, try_lock takes a non-blocking exclusive lock, and close_fd releases the lock before
 * closing. A move hands the descriptor and lock flag to the new object and leaves -1 and false
 * behind, so only one object closes the descriptor.
 */
#include "support/file_lock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace tellvane {

FileLock FileLock::open(const std::filesystem::path& path) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), path.string());
  return FileLock(fd, path);
}

FileLock::FileLock(FileLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), locked_(std::exchange(other.locked_, false)),
      path_(std::move(other.path_)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    // Any descriptor and lock this object already held are released before it takes over the
    // other's.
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
  ::close(fd_);
  fd_ = -1;
}

bool FileLock::try_lock() {
  if (fd_ < 0) return false;
  if (locked_) return true;
  int rc = 0;
  do {
    rc = ::flock(fd_, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  // Any failure, whether another holder has the lock or flock reports an error, leaves locked_
  // false and is returned as false.
  locked_ = rc == 0;
  return locked_;
}

void FileLock::unlock() noexcept {
  // locked_ is cleared in every case, so a later try_lock asks the kernel again instead of
  // trusting a stale flag.
  if (fd_ >= 0 && locked_) ::flock(fd_, LOCK_UN);
  locked_ = false;
}

void FileLock::write_content(std::string_view text) noexcept {
  if (fd_ < 0) return;
  if (::ftruncate(fd_, 0) != 0) return;
  // O_APPEND puts every write at the (now empty) end.
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

std::string FileLock::read_content() const {
  std::string out;
  if (fd_ < 0) return out;
  char buffer[256];
  off_t offset = 0;
  // The limit is checked before each read, so the result can run past 4096: at 4095 bytes one more
  // full 256-byte chunk gives at most 4351.
  while (out.size() < 4096) {
    // pread reads at an explicit offset and leaves the descriptor's file position unchanged.
    const ssize_t n = ::pread(fd_, buffer, sizeof buffer, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    offset += n;
  }
  return out;
}

} // namespace tellvane
