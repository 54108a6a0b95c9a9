#pragma once

#include <string>

namespace tellvane::testing {

// A TCP socket that listens on a loopback port and never answers: a foreign program holding it.
class SilentListener {
public:
  explicit SilentListener(int port);
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

private:
  int fd_ = -1;
};

} // namespace tellvane::testing
