#include "support/net.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tellvane::net {

namespace {

struct AddrInfo {
  addrinfo* list = nullptr;
  ~AddrInfo() {
    if (list) ::freeaddrinfo(list);
  }
};

bool resolve(const std::string& host, int port, bool passive, AddrInfo& out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = passive ? AI_PASSIVE : 0;
  const std::string service = std::to_string(port);
  return ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &out.list) ==
         0;
}

struct Socket {
  int fd;
  explicit Socket(int f) : fd(f) {}
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

} // namespace

bool port_is_free(const std::string& host, int port) {
  AddrInfo info;
  if (!resolve(host, port, true, info)) return false;
  for (addrinfo* ai = info.list; ai; ai = ai->ai_next) {
    Socket sock(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (sock.fd < 0) continue;
    // The server binds with SO_REUSEADDR too, so a port in TIME_WAIT counts as free for both.
    int yes = 1;
    ::setsockopt(sock.fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(sock.fd, ai->ai_addr, ai->ai_addrlen) == 0) return true;
  }
  return false;
}

bool can_connect(const std::string& host, int port, std::chrono::milliseconds timeout) {
  AddrInfo info;
  if (!resolve(host, port, false, info)) return false;
  for (addrinfo* ai = info.list; ai; ai = ai->ai_next) {
    Socket sock(
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
    if (sock.fd < 0) continue;
    if (::connect(sock.fd, ai->ai_addr, ai->ai_addrlen) == 0) return true;
    if (errno != EINPROGRESS) continue;
    pollfd pfd{sock.fd, POLLOUT, 0};
    if (::poll(&pfd, 1, static_cast<int>(timeout.count())) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(sock.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err == 0) return true;
    }
  }
  return false;
}

std::intptr_t open_socket(int family, int type, int protocol) {
  return ::socket(family, type | SOCK_CLOEXEC, protocol);
}

std::string host_name() {
  char buffer[256] = {};
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return {};
  return buffer;
}

void prepare_server_socket(std::intptr_t socket) {
  // A port in TIME_WAIT after a restart stays usable; another live listener still keeps it.
  int yes = 1;
  ::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

void lengthen_accept_queue(std::intptr_t socket) {
  // Listening again on a listening socket only changes its queue's length.
  ::listen(static_cast<int>(socket), SOMAXCONN);
}

} // namespace tellvane::net
