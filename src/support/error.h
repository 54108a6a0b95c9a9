#pragma once

#include <stdexcept>
#include <string>

namespace tellvane {

// What went wrong, as far as a caller needs to decide what to do next: business errors are
// never retried, transient ones may be, the rest map onto user-facing statuses.
enum class ErrorKind {
  business,
  transient,
  not_found,
  invalid,
  conflict,
  cancelled,
  budget,
  internal,
};

// The one exception type of the program. what() is the Chinese message for the user.
class Error : public std::runtime_error {
public:
  Error(ErrorKind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  explicit Error(const std::string& message) : Error(ErrorKind::internal, message) {}

  ErrorKind kind() const noexcept { return kind_; }

private:
  ErrorKind kind_;
};

} // namespace tellvane
