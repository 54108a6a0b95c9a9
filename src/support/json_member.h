#pragma once

// Reading one member of a JSON object that a person may have edited or an older version wrote.

#include "support/json.h"

#include <string>
#include <string_view>
#include <type_traits>

namespace tellvane {

// The member as T when the value is an object holding it with that type; the fallback when it is
// absent, null or of another type. A wrongly typed member reads as absent instead of throwing.
template <typename T> T member_or(const Json& object, const char* key, T fallback) {
  if (!object.is_object()) return fallback;
  const auto it = object.find(key);
  if (it == object.end()) return fallback;
  if constexpr (std::is_same_v<T, Json>) {
    return *it;
  } else {
    if constexpr (std::is_same_v<T, bool>) {
      if (!it->is_boolean()) return fallback;
    } else if constexpr (std::is_integral_v<T>) {
      if (!it->is_number_integer()) return fallback;
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!it->is_number()) return fallback;
    } else if constexpr (std::is_convertible_v<T, std::string_view>) {
      if (!it->is_string()) return fallback;
    }
    return it->template get<T>();
  }
}

} // namespace tellvane
