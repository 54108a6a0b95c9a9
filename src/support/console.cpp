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

void write_raw(std::FILE* stream, std::string_view buffer) {
  std::lock_guard lock(console_mutex());
  std::fwrite(buffer.data(), 1, buffer.size(), stream);
  std::fflush(stream);
}

void write_line(std::FILE* stream, std::string_view line) {
  std::string buffer(line);
  buffer += '\n';
  write_raw(stream, buffer);
}
} // namespace

void print(std::string_view line) {
  write_line(stdout, line);
}
void print_err(std::string_view line) {
  write_line(stderr, line);
}
void write_err(std::string_view text) {
  write_raw(stderr, text);
}

} // namespace tellvane::console
