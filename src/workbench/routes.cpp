#include "workbench/routes.h"

#include "workbench/http_util.h"

#include <charconv>
#include <stdexcept>

namespace tellvane::workbench {

namespace {

enum class Method { get, post };

struct Route {
  Method method;
  std::string_view path; // "{name}" one segment, "{name:int}" an integer, "{name:path}" the rest
  RouteHandler handler;
};

// clang-format off
constexpr Route ROUTES[] = {
    // The addresses the browser application handles itself; /keys and /changelog are older
    // addresses it forwards.
    {Method::get,  "/",                                         entry_page},
    {Method::get,  "/content",                                  entry_page},
    {Method::get,  "/production",                               entry_page},
    {Method::get,  "/results",                                  entry_page},
    {Method::get,  "/releases",                                 entry_page},
    {Method::get,  "/config",                                   entry_page},
    {Method::get,  "/whats-new",                                entry_page},
    {Method::get,  "/keys",                                     entry_page},
    {Method::get,  "/changelog",                                entry_page},
    {Method::get,  "/projects/{project_id:int}",                entry_page},
    {Method::get,  "/projects/{project_id:int}/{tab_path:path}", entry_page},
    {Method::get,  "/static/{file:path}",                       static_file},

    {Method::get,  "/api/ping",                                 ping},
    {Method::post, "/api/shutdown",                             shutdown},

    {Method::post, "/api/projects/{project_id:int}/jobs",        start_job},
    {Method::get,  "/api/projects/{project_id:int}/jobs/latest", latest_job},
    {Method::post, "/api/jobs/{job_id:int}/cancel",              cancel_job},
    {Method::get,  "/api/jobs/{job_id:int}/events",              job_events},
};
// clang-format on

struct CompiledPath {
  std::string pattern;
  std::vector<std::string_view> names;
};

void append_literal(std::string& pattern, std::string_view text) {
  for (char c : text) {
    if (std::string_view(R"(.^$|()[]{}*+?\)").find(c) != std::string_view::npos) pattern += '\\';
    pattern += c;
  }
}

// "/api/jobs/{job_id:int}/events" → "/api/jobs/(-?\d+)/events" and ["job_id"].
CompiledPath compile(std::string_view path) {
  CompiledPath out;
  while (!path.empty()) {
    const auto open = path.find('{');
    append_literal(out.pattern, path.substr(0, open));
    if (open == std::string_view::npos) break;
    const auto close = path.find('}', open);
    std::string_view spec = path.substr(open + 1, close - open - 1);
    std::string_view kind;
    if (const auto colon = spec.find(':'); colon != std::string_view::npos) {
      kind = spec.substr(colon + 1);
      spec = spec.substr(0, colon);
    }
    out.pattern += kind == "int" ? R"((-?\d+))" : kind == "path" ? "(.+)" : "([^/]+)";
    out.names.push_back(spec);
    path.remove_prefix(close + 1);
  }
  return out;
}

RouteCall make_call(AppState& state, const httplib::Request& req, httplib::Response& res,
                    const std::vector<std::string_view>& names) {
  RouteCall call{state, req, res, {}, {}};
  for (std::size_t i = 0; i < names.size() && i + 1 < req.matches.size(); ++i)
    call.params.emplace_back(names[i], req.matches[i + 1].str());
  return call;
}

} // namespace

const std::string& RouteCall::param(std::string_view name) const {
  for (const auto& [key, value] : params)
    if (key == name) return value;
  throw std::logic_error("route has no parameter " + std::string(name));
}

std::int64_t RouteCall::int_param(std::string_view name) const {
  const std::string& text = param(name);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size())
    throw HttpError(ErrorKind::not_found, reason_phrase(404));
  return value;
}

void register_routes(httplib::Server& server, AppState& state) {
  for (const Route& route : ROUTES) {
    CompiledPath path = compile(route.path);
    const RouteHandler handler = route.handler;
    if (route.method == Method::get) {
      server.Get(path.pattern, [&state, handler, names = path.names](const httplib::Request& req,
                                                                     httplib::Response& res) {
        RouteCall call = make_call(state, req, res, names);
        handler(call);
      });
      continue;
    }
    // Bodies are read here rather than by the server: a POST without Content-Length has no
    // body (curl -X POST sends none), while the server would wait for one until the socket
    // times out. Oversized and chunked bodies were refused before routing.
    server.Post(path.pattern, [&state, handler, names = path.names](
                                  const httplib::Request& req, httplib::Response& res,
                                  const httplib::ContentReader& reader) {
      RouteCall call = make_call(state, req, res, names);
      if (req.has_header("Content-Length"))
        reader([&call](const char* data, std::size_t size) {
          call.body.append(data, size);
          return call.body.size() <= JSON_BODY_LIMIT;
        });
      handler(call);
    });
  }
}

} // namespace tellvane::workbench
