#pragma once

// An exclusive advisory lock on a whole file, taken through one open file description
// (flock(2) on POSIX, LockFileEx on Windows). Two opens of the same file exclude each other whether
// they belong to two processes or to two threads of one process, and the kernel drops the lock when
// the holder ends however it ends, so a crashed or killed holder never leaves a file locked.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tellvane {

class FileLock {
public:
  // Whether this platform offers file locks at all. Callers that cannot lock go on unguarded.
  static bool supported() noexcept;

  // Opens the file for reading and appending, creating it when missing; no lock is taken yet.
  // The descriptor is not inherited by child processes, so a helper program (ffmpeg) that
  // outlives us cannot keep our lock alive. Throws std::system_error when the file cannot be
  // opened.
  static FileLock open(const std::filesystem::path& path);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // Unlocks and closes.
  ~FileLock();

  // A non-blocking attempt; true when the lock is now held (also when it already was).
  bool try_lock();
  void unlock() noexcept;
  bool locked() const noexcept { return locked_; }

  // Replaces the file's content (truncate, write). Errors are ignored: the content is only a
  // hint for people and for the "held by" messages.
  void write_content(std::string_view text) noexcept;
  // The file's content read from the start; empty on any error.
  std::string read_content() const;

  const std::filesystem::path& path() const noexcept { return path_; }

private:
  FileLock(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  void close_fd() noexcept;

  int fd_ = -1;
  bool locked_ = false;
  std::filesystem::path path_;
};

// The process id written in a lock file, when the content is one decimal number.
std::optional<long> parse_lock_holder(std::string_view content);

} // namespace tellvane
