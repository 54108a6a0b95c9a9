#pragma once

#include <string>
#include <vector>

namespace tellvane {

// The command line's arguments after the program name, in UTF-8 (main()'s argc and argv). On
// Windows the narrow argv is in the local code page, which cannot hold a Chinese topic name on
// most systems, so the wide command line is read instead.
std::vector<std::string> program_arguments(int argc, char** argv);

// Makes the standard streams usable for the program's UTF-8 status lines.
// Pipeline variant: standard output and error are line-buffered so that every progress line
// reaches the workbench as soon as it is printed. Desktop variant: a windowed program
// started from a command prompt joins its console (Windows), and a stream that the start left
// closed is pointed at that console or the null device, so writing to it can never fail.
void ensure_utf8_stdio(bool pipeline);

} // namespace tellvane
