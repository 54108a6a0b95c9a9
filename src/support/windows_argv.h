#pragma once

// Windows hands a program one command-line string, not a vector: the child's C runtime cuts it
// back into arguments by its own quoting rules. Writing the string by those rules is what keeps a
// topic name with quotes, spaces or trailing backslashes one argument, exactly as given. Plain
// text work, so it is built and tested on every platform.

#include <string>
#include <string_view>
#include <vector>

namespace tellvane::windows_argv {

// One argument quoted so that the runtime's parser gives it back unchanged.
std::string quote(std::string_view argument);

// The whole command line: the program name (which the parser reads without backslash escapes)
// followed by the quoted arguments, separated by single spaces.
std::string command_line(const std::vector<std::string>& argv);

} // namespace tellvane::windows_argv
