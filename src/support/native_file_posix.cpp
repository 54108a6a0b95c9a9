#include "support/native_file.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace tellvane::files {

namespace {

std::int64_t nanoseconds(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

timespec timespec_of(std::int64_t ns) {
  timespec t{};
  t.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  t.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  if (t.tv_nsec < 0) {
    t.tv_nsec += 1'000'000'000;
    --t.tv_sec;
  }
  return t;
}

} // namespace

std::optional<NativeFile> NativeFile::open(const fs::path& path, Mode mode, fs::perms permissions) {
  int flags = O_CLOEXEC;
  switch (mode) {
  case Mode::read:
    flags |= O_RDONLY;
    break;
  case Mode::create_new:
    flags |= O_WRONLY | O_CREAT | O_EXCL;
    break;
  case Mode::replace:
    // No blocking on a named pipe left at the name, no writing through a link.
    flags |= O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOFOLLOW;
    break;
  }
  int fd = -1;
  do {
    fd = ::open(path.c_str(), flags, static_cast<mode_t>(permissions));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  return NativeFile(fd);
}

std::int64_t NativeFile::read(char* out, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(descriptor_, out, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

std::int64_t NativeFile::read_at(std::uint64_t offset, char* out, std::size_t size) {
  for (;;) {
    const ssize_t n = ::pread(descriptor_, out, size, static_cast<off_t>(offset));
    if (n >= 0 || errno != EINTR) return n;
  }
}

bool NativeFile::write_all(std::string_view bytes) {
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(descriptor_, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<NativeStatus> NativeFile::status() const {
  struct stat st {};
  if (::fstat(descriptor_, &st) != 0) return std::nullopt;
  NativeStatus out;
  out.regular = S_ISREG(st.st_mode);
  out.size = static_cast<std::uint64_t>(st.st_size);
  out.permissions = static_cast<fs::perms>(st.st_mode & 07777);
  out.accessed_ns = nanoseconds(st.st_atim);
  out.modified_ns = nanoseconds(st.st_mtim);
  return out;
}

bool NativeFile::set_permissions(fs::perms permissions) {
  return ::fchmod(descriptor_, static_cast<mode_t>(permissions)) == 0;
}

bool NativeFile::set_times(std::int64_t accessed_ns, std::int64_t modified_ns) {
  const timespec times[2] = {timespec_of(accessed_ns), timespec_of(modified_ns)};
  return ::futimens(descriptor_, times) == 0;
}

bool NativeFile::sync() {
  return ::fsync(descriptor_) == 0;
}

bool NativeFile::close() {
  if (descriptor_ < 0) return true;
  // Retrying close after EINTR could close a descriptor another thread just opened.
  return ::close(std::exchange(descriptor_, -1)) == 0;
}

std::FILE* open_stream(const fs::path& path, const char* mode) {
  return std::fopen(path.c_str(), (std::string(mode) + "e").c_str());
}

double creation_time(const fs::path& path) {
#if defined(STATX_BTIME)
  struct statx stx {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_CTIME, &stx) == 0) {
    if (stx.stx_mask & STATX_BTIME)
      return static_cast<double>(stx.stx_btime.tv_sec) + stx.stx_btime.tv_nsec / 1e9;
    return static_cast<double>(stx.stx_ctime.tv_sec) + stx.stx_ctime.tv_nsec / 1e9;
  }
  return 0.0;
#else
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0.0;
#if defined(__APPLE__)
  return static_cast<double>(st.st_birthtimespec.tv_sec) + st.st_birthtimespec.tv_nsec / 1e9;
#else
  return static_cast<double>(st.st_ctim.tv_sec) + st.st_ctim.tv_nsec / 1e9;
#endif
#endif
}

} // namespace tellvane::files
