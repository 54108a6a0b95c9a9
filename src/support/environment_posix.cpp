/*
 * Implements the environment calls on POSIX. Each of the four calls here takes the same
 * function-local mutex, so a snapshot never walks environ while another thread's set or unset
 * through these calls is changing it.
 */
#include "support/environment.h"

#include <cstdlib>
#include <mutex>

extern char** environ;

namespace tellvane::environment {

const char PATH_SEPARATOR = ':';

namespace {
std::mutex& env_mutex() {
  static std::mutex m;
  return m;
}
} // namespace

std::optional<std::string> get(const std::string& name) {
  std::lock_guard lock(env_mutex());
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  // The copy is made while the lock is held, because a later setenv or unsetenv may invalidate the
  // pointer getenv returned.
  return std::string(value);
}

void set(const std::string& name, const std::string& value) {
  std::lock_guard lock(env_mutex());
  ::setenv(name.c_str(), value.c_str(), 1);
}

void unset(const std::string& name) {
  std::lock_guard lock(env_mutex());
  ::unsetenv(name.c_str());
}

std::vector<std::string> snapshot() {
  std::lock_guard lock(env_mutex());
  std::vector<std::string> entries;
  // Checking environ for null as well as the terminating null entry gives an empty snapshot when
  // there is no environment array at all.
  for (char** e = environ; e && *e; ++e)
    entries.emplace_back(*e);
  return entries;
}

} // namespace tellvane::environment
