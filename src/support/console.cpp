#include "support/console.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace tellvane::console {

namespace {
std::mutex& console_mutex() {
  static std::mutex m;
  return m;
}

void write_line(std::FILE* stream, std::string_view line) {
  std::string buffer(line);
  buffer += '\n';
  std::lock_guard lock(console_mutex());
  std::fwrite(buffer.data(), 1, buffer.size(), stream);
  std::fflush(stream);
}
} // namespace

void print(std::string_view line) { write_line(stdout, line); }
void print_err(std::string_view line) { write_line(stderr, line); }

} // namespace tellvane::console
