#pragma once

namespace tellvane {

// Makes the standard streams usable for the program's UTF-8 status lines.
// Pipeline variant: standard output and error are line-buffered so that every progress line
// reaches the workbench as soon as it is printed. Desktop variant: a stream that a windowed
// start left closed is pointed at the null device, so writing to it can never fail.
void ensure_utf8_stdio(bool pipeline);

} // namespace tellvane
