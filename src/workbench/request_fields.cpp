#include "workbench/request_fields.h"

#include "workbench/http_util.h"

#include <charconv>

namespace tellvane::workbench {

namespace {

HttpError field_error(const char* where, const char* name, const char* type, const char* message) {
  return HttpError(
      ErrorKind::validation,
      Json::array({Json{{"type", type}, {"loc", Json::array({where, name})}, {"msg", message}}}));
}

HttpError missing(const char* name) {
  return field_error("body", name, "missing", "Field required");
}

HttpError not_a_string(const char* name) {
  return field_error("body", name, "string_type", "Input should be a valid string");
}

} // namespace

std::string string_field(const Json& body, const char* name, const std::string& fallback) {
  auto it = body.find(name);
  if (it == body.end()) return fallback;
  if (!it->is_string()) throw not_a_string(name);
  return it->get<std::string>();
}

std::string required_string_field(const Json& body, const char* name) {
  if (!body.contains(name)) throw missing(name);
  return string_field(body, name, "");
}

std::optional<std::string> nullable_string_field(const Json& body, const char* name) {
  auto it = body.find(name);
  if (it == body.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw not_a_string(name);
  return it->get<std::string>();
}

bool bool_field(const Json& body, const char* name, bool fallback) {
  auto it = body.find(name);
  if (it == body.end()) return fallback;
  if (!it->is_boolean())
    throw field_error("body", name, "bool_type", "Input should be a valid boolean");
  return it->get<bool>();
}

std::int64_t required_int_field(const Json& body, const char* name) {
  auto it = body.find(name);
  if (it == body.end()) throw missing(name);
  if (!it->is_number_integer())
    throw field_error("body", name, "int_type", "Input should be a valid integer");
  return it->get<std::int64_t>();
}

std::optional<std::int64_t> nullable_int_field(const Json& body, const char* name) {
  auto it = body.find(name);
  if (it == body.end() || it->is_null()) return std::nullopt;
  if (!it->is_number_integer())
    throw field_error("body", name, "int_type", "Input should be a valid integer");
  return it->get<std::int64_t>();
}

std::vector<std::string> required_string_list_field(const Json& body, const char* name) {
  auto it = body.find(name);
  if (it == body.end()) throw missing(name);
  if (!it->is_array()) throw field_error("body", name, "list_type", "Input should be a valid list");
  std::vector<std::string> values;
  for (const auto& value : *it) {
    if (!value.is_string()) throw not_a_string(name);
    values.push_back(value.get<std::string>());
  }
  return values;
}

std::string required_query(const httplib::Request& req, const char* name) {
  if (!req.has_param(name)) throw field_error("query", name, "missing", "Field required");
  return req.get_param_value(name);
}

std::int64_t int_query(const httplib::Request& req, const char* name, std::int64_t fallback) {
  if (!req.has_param(name)) return fallback;
  const std::string text = req.get_param_value(name);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size())
    throw field_error("query", name, "int_parsing",
                      "Input should be a valid integer, unable to parse string as an integer");
  return value;
}

} // namespace tellvane::workbench
