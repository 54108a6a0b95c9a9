#pragma once

#include <chrono>
#include <string>

namespace tellvane::net {

// True when a TCP socket can be bound to (host, port) right now.
bool port_is_free(const std::string& host, int port);

// True when a TCP connection to (host, port) opens within the timeout.
bool can_connect(const std::string& host, int port, std::chrono::milliseconds timeout);

// Host part of a URL authority for (host, port): IPv6 addresses get brackets.
std::string host_port(const std::string& host, int port);

} // namespace tellvane::net
