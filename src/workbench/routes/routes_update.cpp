#include "workbench/http_util.h"
#include "workbench/request_fields.h"
#include "workbench/routes/routes.h"

namespace tellvane::workbench {

void latest_update(RouteCall& call) {
  const bool force = int_query(call.req, "force", 0) != 0;
  send_json(call.res, 200, call.state.updates.check_for_updates(call.state.version, force));
}

} // namespace tellvane::workbench
