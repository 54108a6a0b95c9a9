#pragma once

// Every route of the workbench as a named handler, and the one table that maps method and path
// to them (routes.cpp). A handler receives the request with its path parameters by name and its
// body already read.

#include "workbench/app_state.h"

#include <httplib.h>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tellvane::workbench {

struct RouteCall {
  AppState& state;
  const httplib::Request& req;
  httplib::Response& res;
  std::vector<std::pair<std::string_view, std::string>> params; // path parameters, by name
  std::string body;                                             // empty for requests that sent none

  // A path parameter's text; a name the route does not declare is a programming error.
  const std::string& param(std::string_view name) const;
  // A path parameter declared as an integer (404 when it does not fit, as for an unknown address).
  std::int64_t int_param(std::string_view name) const;
};

using RouteHandler = void (*)(RouteCall&);

// Adds every route of the table to the server.
void register_routes(httplib::Server& server, AppState& state);

// The shell: entry pages, static files, liveness and shutdown (routes_shell.cpp).
void entry_page(RouteCall& call);
void static_file(RouteCall& call);
void ping(RouteCall& call);
void shutdown(RouteCall& call);

// Production jobs and their event streams (routes_jobs.cpp).
void start_job(RouteCall& call);
void latest_job(RouteCall& call);
void cancel_job(RouteCall& call);
void job_events(RouteCall& call);

} // namespace tellvane::workbench
