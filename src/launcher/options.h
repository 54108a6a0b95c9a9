#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tellvane::launcher {

struct LauncherOptions {
  std::string host = "127.0.0.1";
  int port = 8765;
  std::optional<std::string> home;
  bool no_browser = false;
  bool no_tray = false;
};

// What the command line asks for: options to run with, or an exit status after the parser
// already printed help (0), a usage error (2) or a bad PORT/HOST environment value (1).
using ParsedOptions = std::variant<LauncherOptions, int>;

// `args` excludes the program name. HOST and PORT from the environment give the defaults.
ParsedOptions parse_options(const std::vector<std::string>& args);

} // namespace tellvane::launcher
