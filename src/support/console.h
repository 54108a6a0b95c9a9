#pragma once

// Status lines on standard output. In the pipeline child they are the job's progress log, read
// line by line by the workbench, so each line is written whole and flushed at once.

#include <string_view>

namespace tellvane::console {

void print(std::string_view line);
void print_err(std::string_view line);
// Raw text on standard error, no line break added (progress that overwrites itself).
void write_err(std::string_view text);

} // namespace tellvane::console
