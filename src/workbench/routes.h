#pragma once

// One registration function per API area; each adds its routes to the server.

#include "workbench/app_state.h"

#include <httplib.h>

namespace tellvane::workbench {

void register_shell_routes(httplib::Server& server, AppState& state);
void register_job_routes(httplib::Server& server, AppState& state);

} // namespace tellvane::workbench
