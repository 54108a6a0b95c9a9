#pragma once

// Reading typed fields of a JSON request body or a query string. A field of the wrong type or a
// missing required one is answered 422 with the field named under "loc", the shape API clients
// expect from validation errors.

#include "support/json.h"

#include <cstdint>
#include <httplib.h>
#include <optional>
#include <string>
#include <vector>

namespace tellvane::workbench {

std::string string_field(const Json& body, const char* name, const std::string& fallback);
std::string required_string_field(const Json& body, const char* name);
// Nothing for an absent field or null.
std::optional<std::string> nullable_string_field(const Json& body, const char* name);
bool bool_field(const Json& body, const char* name, bool fallback);
std::int64_t required_int_field(const Json& body, const char* name);
// Nothing for an absent field or null.
std::optional<std::int64_t> nullable_int_field(const Json& body, const char* name);
std::vector<std::string> required_string_list_field(const Json& body, const char* name);

// A query parameter: required ones answer 422 when absent.
std::string required_query(const httplib::Request& req, const char* name);
std::int64_t int_query(const httplib::Request& req, const char* name, std::int64_t fallback);

} // namespace tellvane::workbench
