#include "support/net.h"
#include "support/utf16.h"

#include <mutex>
#include <winsock2.h>
// These need the types of winsock2.h before them.
#include <ws2tcpip.h>

namespace tellvane::net {

namespace {

// Winsock works only between WSAStartup and WSACleanup; the program keeps it started for good.
void start_winsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data{};
    ::WSAStartup(MAKEWORD(2, 2), &data);
  });
}

struct AddrInfo {
  ADDRINFOW* list = nullptr;
  ~AddrInfo() {
    if (list) ::FreeAddrInfoW(list);
  }
};

bool resolve(const std::string& host, int port, bool passive, AddrInfo& out) {
  start_winsock();
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = passive ? AI_PASSIVE : 0;
  const std::u16string wide_host = utf16::from_utf8(host);
  const std::u16string service = utf16::from_utf8(std::to_string(port));
  return ::GetAddrInfoW(host.empty() ? nullptr
                                     : reinterpret_cast<const wchar_t*>(wide_host.c_str()),
                        reinterpret_cast<const wchar_t*>(service.c_str()), &hints, &out.list) == 0;
}

struct Socket {
  SOCKET handle;
  explicit Socket(SOCKET s) : handle(s) {}
  ~Socket() {
    if (handle != INVALID_SOCKET) ::closesocket(handle);
  }
};

} // namespace

bool port_is_free(const std::string& host, int port) {
  AddrInfo info;
  if (!resolve(host, port, true, info)) return false;
  for (ADDRINFOW* ai = info.list; ai; ai = ai->ai_next) {
    Socket sock(static_cast<SOCKET>(open_socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol)));
    if (sock.handle == INVALID_SOCKET) continue;
    // As the server binds: exclusively, so a port another program holds never looks free.
    prepare_server_socket(static_cast<std::intptr_t>(sock.handle));
    if (::bind(sock.handle, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) == 0) return true;
  }
  return false;
}

bool can_connect(const std::string& host, int port, std::chrono::milliseconds timeout) {
  AddrInfo info;
  if (!resolve(host, port, false, info)) return false;
  for (ADDRINFOW* ai = info.list; ai; ai = ai->ai_next) {
    Socket sock(static_cast<SOCKET>(open_socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol)));
    if (sock.handle == INVALID_SOCKET) continue;
    u_long non_blocking = 1;
    ::ioctlsocket(sock.handle, FIONBIO, &non_blocking);
    if (::connect(sock.handle, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) == 0) return true;
    if (::WSAGetLastError() != WSAEWOULDBLOCK) continue;
    WSAPOLLFD pfd{};
    pfd.fd = sock.handle;
    pfd.events = POLLWRNORM;
    if (::WSAPoll(&pfd, 1, static_cast<INT>(timeout.count())) == 1 &&
        (pfd.revents & (POLLERR | POLLHUP)) == 0) {
      int err = 0;
      int len = sizeof err;
      ::getsockopt(sock.handle, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
      if (err == 0) return true;
    }
  }
  return false;
}

std::intptr_t open_socket(int family, int type, int protocol) {
  start_winsock();
  const SOCKET s = ::WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  return s == INVALID_SOCKET ? -1 : static_cast<std::intptr_t>(s);
}

std::string host_name() {
  wchar_t buffer[256] = {};
  DWORD size = sizeof buffer / sizeof buffer[0];
  if (!::GetComputerNameExW(ComputerNameDnsHostname, buffer, &size)) return {};
  return utf16::to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(buffer), size));
}

void prepare_server_socket(std::intptr_t socket) {
  // Windows' SO_REUSEADDR would let another program bind the very port we listen on and take
  // connections meant for us; exclusive use is the safe default there, and a port of a closed
  // listener is reusable at once anyway.
  BOOL yes = TRUE;
  ::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
               reinterpret_cast<const char*>(&yes), sizeof yes);
}

void lengthen_accept_queue(std::intptr_t) {
  // Winsock ignores a second listen; the HTTP library is built here with the system's longest
  // queue instead (CPPHTTPLIB_LISTEN_BACKLOG in the cross build).
}

} // namespace tellvane::net
