#include "support/stdio_utf8.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <initializer_list>
#include <unistd.h>

namespace tellvane {

namespace {

bool fd_is_open(int fd) {
  return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

void reopen_null(int fd) {
  int null_fd = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
  if (null_fd >= 0 && null_fd != fd) {
    ::dup2(null_fd, fd);
    ::close(null_fd);
  }
}

} // namespace

void ensure_utf8_stdio(bool pipeline) {
  // POSIX streams carry bytes unchanged, and every text of ours is UTF-8 already; what is left
  // is that the descriptors exist and that lines are not held back in a buffer.
  for (int fd : {STDOUT_FILENO, STDERR_FILENO})
    if (!fd_is_open(fd)) reopen_null(fd);
  if (pipeline) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::setvbuf(stderr, nullptr, _IOLBF, 0);
  }
}

std::vector<std::string> program_arguments(int argc, char** argv) {
  // POSIX hands over the bytes as they were given, and our locale is UTF-8.
  return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>{};
}

} // namespace tellvane
