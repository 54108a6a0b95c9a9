#pragma once

// The one exception hierarchy of the program. Every error carries a kind, and callers decide by
// the kind, never by the error's class: whether to retry, whether a failure ends a run, which
// HTTP status the workbench answers.

#include <stdexcept>
#include <string>
#include <string_view>

namespace tellvane {

enum class ErrorKind {
  invalid,         // the input cannot be used as it is
  validation,      // a request body of the wrong shape (the workbench's field-error list)
  unauthorized,    // not signed in to the cloud account
  forbidden,       // the caller may not do this
  not_found,       // the object or file is not there
  conflict,        // the state forbids it now (an active job, a name taken, a move running)
  length_required, // a request body whose size is not declared
  too_large,       // a request body or upload over its limit
  cancelled,       // the user stopped the work
  business,        // an outside service refused for good: content, configuration, balance, account
  transient,       // an outside service failed for now; a retry may succeed
  unavailable,     // not possible in this build or at this moment
  busy,            // a shared resource is held by another task; wait and try again
  budget,          // the run's paid retries or its cost guard are used up
  stopped,         // an orderly end of a run whose explanation was already printed
  internal,        // a fault of the program itself
};

// The kind's name in failure lines ("transient", "busy", …).
std::string_view kind_name(ErrorKind kind);

// What() is the message for the user, in Chinese where a user reads it.
class Error : public std::runtime_error {
public:
  Error(ErrorKind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  explicit Error(const std::string& message) : Error(ErrorKind::internal, message) {}

  ErrorKind kind() const noexcept { return kind_; }

private:
  ErrorKind kind_;
};

// The kind of any exception: its own for ours, internal for everything else.
ErrorKind kind_of(const std::exception& e);

// Failures that end a production run as they are, never downgraded to a warning or skipped
// over: the user must act (wait, top up, fix) or has already chosen to stop.
bool ends_run(ErrorKind kind);

// Whether an automatic retry can help.
inline bool is_retryable(ErrorKind kind) {
  return kind == ErrorKind::transient;
}

} // namespace tellvane
