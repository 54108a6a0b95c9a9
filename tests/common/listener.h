#pragma once

#include <string>

namespace tellvane::testing {

// A listening TCP socket on 127.0.0.1; port 0 takes a free one. Returns the socket and the port
// it got; throws when it cannot listen.
struct LoopbackSocket {
  int fd;
  int port;
};
LoopbackSocket listen_on_loopback(int port = 0, int backlog = 16);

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
