// Loaded with LD_PRELOAD into a program under test: every write to a file whose path contains
// the pattern held in the file named by $TELLVANE_FULL_DISK_PATTERN_FILE fails with ENOSPC, as
// on a full disk. The pattern is read afresh on each write, so a test can move the fault from
// one kind of file to the next while the program runs; an empty or missing file fails nothing.
// Nothing here needs privileges, unlike a small mounted filesystem.

#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

static ssize_t (*real_read)(int, void*, size_t);

static int full_disk_for(int fd) {
  const char* pattern_file = getenv("TELLVANE_FULL_DISK_PATTERN_FILE");
  if (!pattern_file || fd < 0) return 0;
  if (!real_read) real_read = (ssize_t(*)(int, void*, size_t))dlsym(RTLD_NEXT, "read");
  int pf = open(pattern_file, O_RDONLY | O_CLOEXEC);
  if (pf < 0) return 0;
  char pattern[512];
  ssize_t n = real_read(pf, pattern, sizeof pattern - 1);
  close(pf);
  if (n <= 0) return 0;
  pattern[n] = '\0';
  char* end = strpbrk(pattern, "\r\n");
  if (end) *end = '\0';
  if (!pattern[0]) return 0;

  char link[64], target[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t len = readlink(link, target, sizeof target - 1);
  if (len <= 0) return 0;
  target[len] = '\0';
  if (!strstr(target, pattern)) return 0;
  errno = ENOSPC;
  return 1;
}

typedef ssize_t (*write_fn)(int, const void*, size_t);
typedef ssize_t (*pwrite_fn)(int, const void*, size_t, off_t);
typedef ssize_t (*writev_fn)(int, const struct iovec*, int);
typedef int (*fallocate_fn)(int, int, off_t, off_t);

// The function this one stands in front of, looked up once.
#define NEXT(type, name)                                                                           \
  static type next_##name;                                                                         \
  if (!next_##name) next_##name = (type)dlsym(RTLD_NEXT, #name)

ssize_t write(int fd, const void* buf, size_t count) {
  NEXT(write_fn, write);
  if (count > 0 && full_disk_for(fd)) return -1;
  return next_write(fd, buf, count);
}

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
  NEXT(pwrite_fn, pwrite);
  if (count > 0 && full_disk_for(fd)) return -1;
  return next_pwrite(fd, buf, count, offset);
}

ssize_t pwrite64(int fd, const void* buf, size_t count, off_t offset) {
  NEXT(pwrite_fn, pwrite64);
  if (count > 0 && full_disk_for(fd)) return -1;
  return next_pwrite64(fd, buf, count, offset);
}

ssize_t writev(int fd, const struct iovec* iov, int iovcnt) {
  NEXT(writev_fn, writev);
  if (full_disk_for(fd)) return -1;
  return next_writev(fd, iov, iovcnt);
}

int fallocate(int fd, int mode, off_t offset, off_t len) {
  NEXT(fallocate_fn, fallocate);
  if (full_disk_for(fd)) return -1;
  return next_fallocate(fd, mode, offset, len);
}
