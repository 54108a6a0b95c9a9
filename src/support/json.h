#pragma once

// The program's JSON value. Members keep their insertion order, so that files and answers list
// them the way they were written. Reading and writing JSON files: support/json_file.h.

#include <nlohmann/json.hpp>

namespace tellvane {

using Json = nlohmann::ordered_json;

} // namespace tellvane
