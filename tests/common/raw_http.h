#pragma once

// A bare TCP connection to a loopback server for what a ready-made client hides: requests sent
// byte for byte (no Content-Length), a response read while it is still streaming, a client that
// walks away mid-stream.

#include <chrono>
#include <string>

namespace tellvane::testing {

class RawConnection {
public:
  explicit RawConnection(int port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  void send(const std::string& bytes);
  // Reads until `marker` has arrived (everything read so far is returned) or `limit` passes
  // (then whatever arrived); an empty marker reads until the server closes or `limit` passes.
  std::string read_until(const std::string& marker, std::chrono::milliseconds limit);
  void close();

private:
  int fd_ = -1;
  std::string received_;
};

} // namespace tellvane::testing
