// Loaded with LD_PRELOAD into a program under test: the first write or rename that matches the
// pattern in $TELLVANE_PAUSE_AT stops the program right before it happens, for good, after
// creating the file named by $TELLVANE_PAUSE_MARKER. A test waits for that file and then kills
// the program at exactly that instant of its work, which no delay after a log line can promise
// on a busy machine.
//
// The pattern is matched against a description of the call: "write <path>" for a write to an
// open file, "rename <from> -> <to>" for a rename or an exchange of two paths, so that
// "release -> " names the rename of a folder called release and nothing written inside it.

#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

typedef ssize_t (*write_fn)(int, const void*, size_t);
typedef ssize_t (*writev_fn)(int, const struct iovec*, int);
typedef int (*rename_fn)(const char*, const char*);
typedef int (*renameat_fn)(int, const char*, int, const char*);
typedef int (*renameat2_fn)(int, const char*, int, const char*, unsigned int);

// The function this one stands in front of, looked up once.
#define NEXT(type, name)                                                                           \
  static type next_##name;                                                                         \
  if (!next_##name) next_##name = (type)dlsym(RTLD_NEXT, #name)

static void pause_if(const char* description) {
  static int stopped;
  const char* pattern = getenv("TELLVANE_PAUSE_AT");
  if (stopped || !pattern || !pattern[0] || !strstr(description, pattern)) return;
  stopped = 1;
  const char* marker = getenv("TELLVANE_PAUSE_MARKER");
  if (marker) {
    NEXT(write_fn, write);
    // Written under a temporary name and renamed, so the test never reads half a marker.
    char tmp[4200];
    snprintf(tmp, sizeof tmp, "%s.tmp", marker);
    int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      next_write(fd, description, strlen(description));
      close(fd);
      NEXT(rename_fn, rename);
      next_rename(tmp, marker);
    }
  }
  for (;;)
    pause();
}

static void pause_before_write(int fd) {
  if (!getenv("TELLVANE_PAUSE_AT") || fd < 0) return;
  char link[64], description[4200];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  strcpy(description, "write ");
  ssize_t len = readlink(link, description + 6, sizeof description - 7);
  if (len <= 0) return;
  description[6 + len] = '\0';
  pause_if(description);
}

static void pause_before_rename(const char* from, const char* to) {
  if (!getenv("TELLVANE_PAUSE_AT")) return;
  char description[8400];
  snprintf(description, sizeof description, "rename %s -> %s", from, to);
  pause_if(description);
}

ssize_t write(int fd, const void* buf, size_t count) {
  NEXT(write_fn, write);
  pause_before_write(fd);
  return next_write(fd, buf, count);
}

ssize_t writev(int fd, const struct iovec* iov, int iovcnt) {
  NEXT(writev_fn, writev);
  pause_before_write(fd);
  return next_writev(fd, iov, iovcnt);
}

int rename(const char* from, const char* to) {
  NEXT(rename_fn, rename);
  pause_before_rename(from, to);
  return next_rename(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  NEXT(renameat_fn, renameat);
  pause_before_rename(from, to);
  return next_renameat(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
  NEXT(renameat2_fn, renameat2);
  pause_before_rename(from, to);
  return next_renameat2(from_dir, from, to_dir, to, flags);
}
