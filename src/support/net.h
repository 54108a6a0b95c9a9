#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace tellvane::net {

// True when a TCP socket can be bound to (host, port) right now.
bool port_is_free(const std::string& host, int port);

// True when a TCP connection to (host, port) opens within the timeout.
bool can_connect(const std::string& host, int port, std::chrono::milliseconds timeout);

// A new socket (the system's handle) that child processes do not inherit; -1 when none could be
// made.
std::intptr_t open_socket(int family, int type, int protocol);

// This machine's name on the network, as the system reports it; empty when it cannot.
std::string host_name();

// Readies a server's listening socket (the system's handle, before bind) so that a second
// server can never bind the same port while this one listens, and a restart need not wait for
// the connections of the last run to time out, where the system allows both.
void prepare_server_socket(std::intptr_t socket);

// Lets a listening socket queue as many connections as the system allows. The HTTP library
// listens with a queue of five: a browser opening a burst of connections overflows it, and each
// connection dropped waits a second for its retry.
void lengthen_accept_queue(std::intptr_t socket);

// Host part of a URL authority for (host, port): IPv6 addresses get brackets.
std::string host_port(const std::string& host, int port);

} // namespace tellvane::net
