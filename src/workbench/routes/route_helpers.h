#pragma once

// Look-ups and checks that the route areas share.

#include "support/json.h"
#include "workbench/app_state.h"

#include <filesystem>
#include <string>

namespace tellvane::workbench {

// The live project record, else HttpError 404 "project not found".
Json project_or_404(AppState& state, std::int64_t project_id);
// <products folder>/<template>/<topic_name>.
std::filesystem::path topic_root(const AppState& state, const Json& project);

// Trimmed channel key; 400 when empty or holding "/", "\" or "..".
std::string safe_template_key(const std::string& value);
// The value unchanged; 400 when empty or holding "/", "\" or "..".
std::string safe_existing_path_segment(const std::string& value, const std::string& label);

// Opens the folder (or its nearest existing ancestor) in the file manager: 404 "folder not
// found" when nothing exists up to the root, 500 when the opener cannot be started.
void open_in_file_manager(const std::filesystem::path& path);

} // namespace tellvane::workbench
