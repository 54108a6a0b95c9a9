/*
 * Turns error kinds into the names used in failure lines, finds the kind of any exception, and
 * picks out the kinds that end a run outright.
 */
#include "support/error.h"

namespace tellvane {

std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
  case ErrorKind::invalid:
    return "invalid";
  case ErrorKind::validation:
    return "validation";
  case ErrorKind::unauthorized:
    return "unauthorized";
  case ErrorKind::forbidden:
    return "forbidden";
  case ErrorKind::not_found:
    return "not_found";
  case ErrorKind::conflict:
    return "conflict";
  case ErrorKind::length_required:
    return "length_required";
  case ErrorKind::too_large:
    return "too_large";
  case ErrorKind::cancelled:
    return "cancelled";
  case ErrorKind::business:
    return "business";
  case ErrorKind::transient:
    return "transient";
  case ErrorKind::unavailable:
    return "unavailable";
  case ErrorKind::busy:
    return "busy";
  case ErrorKind::budget:
    return "budget";
  case ErrorKind::stopped:
    return "stopped";
  case ErrorKind::internal:
    return "internal";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer, which is
  // then reported as internal.
  return "internal";
}

ErrorKind kind_of(const std::exception& e) {
  // A pointer dynamic_cast gives null instead of throwing for exceptions not derived from Error,
  // so std::bad_alloc, for example, reads as internal.
  const auto* ours = dynamic_cast<const Error*>(&e);
  return ours ? ours->kind() : ErrorKind::internal;
}

// Every kind not listed returns false, transient and busy among them.
bool ends_run(ErrorKind kind) {
  switch (kind) {
  case ErrorKind::budget:
  case ErrorKind::stopped:
  case ErrorKind::cancelled:
  case ErrorKind::unavailable:
    return true;
  default:
    return false;
  }
}

} // namespace tellvane
