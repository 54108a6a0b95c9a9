#include "support/windows_argv.h"

namespace tellvane::windows_argv {

std::string quote(std::string_view argument) {
  if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string_view::npos)
    return std::string(argument);
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal unless a quote follows them; before a quote each one is doubled
    // and the quote itself escaped.
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out.push_back(c);
  }
  // Before the closing quote they must be doubled too, or the last one would escape it.
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

std::string command_line(const std::vector<std::string>& argv) {
  std::string out;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i == 0) {
      // The program name ends at the first space unless quoted, and no file name can hold a quote.
      const bool plain = !argv[0].empty() && argv[0].find_first_of(" \t") == std::string::npos;
      out += plain ? argv[0] : "\"" + argv[0] + "\"";
    } else {
      out += ' ';
      out += quote(argv[i]);
    }
  }
  return out;
}

} // namespace tellvane::windows_argv
