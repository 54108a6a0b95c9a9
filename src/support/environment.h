#pragma once

// Process environment access that is safe while other threads read it: settings reloads write
// the environment at run time, and child processes take a consistent snapshot of it.

#include <optional>
#include <string>
#include <vector>

namespace tellvane::environment {

// What separates the folders of PATH.
extern const char PATH_SEPARATOR;

std::optional<std::string> get(const std::string& name);
void set(const std::string& name, const std::string& value);
void unset(const std::string& name);
// "NAME=value" entries of the whole environment, for starting a child process.
std::vector<std::string> snapshot();

} // namespace tellvane::environment
