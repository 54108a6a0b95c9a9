#pragma once

// Finding a running instance of ours and choosing the port of a new one.

#include <optional>
#include <string>
#include <thread>

namespace tellvane::launcher {

inline constexpr int kPortsTried = 50;

// The address of our instance serving in [port, port + 49], if any. The scan stops at the
// first free port: an instance always takes the lowest free port of the range.
std::optional<std::string> find_running_instance(const std::string& host, int preferred_port);

// Whether the program answering on that address is ours (GET /api/ping says "app": "Tellvane").
bool is_our_instance(const std::string& base_url);

// The first free port of the range; throws tellvane::Error when none is.
int choose_port(const std::string& host, int preferred_port);

std::string workbench_url(const std::string& host, int port);

// Opens the browser once the workbench accepts connections (or after 30 s anyway), on a
// background thread that never keeps the process alive.
void start_browser_opener(const std::string& host, int port, const std::string& url);

// Opens the browser now, logging a failure instead of raising it.
void open_browser(const std::string& url);

} // namespace tellvane::launcher
