#include "workbench/routes/routes.h"

#include "workbench/http_util.h"

#include <charconv>
#include <regex>
#include <stdexcept>
#include <tuple>

namespace tellvane::workbench {

namespace {

enum class Method { get, post, put, patch, del };

// How a route takes its body: read whole before the handler runs (JSON, capped small), or
// streamed by the handler itself (uploads, capped large), or read whole and capped at a few
// kilobytes (a handful of form values).
enum class Body { json, stream, small };

// A few settings values; more is no form of ours.
constexpr std::size_t SMALL_BODY_LIMIT = 16 * 1024;

struct Route {
  Method method;
  std::string_view path; // "{name}" one segment, "{name:int}" an integer, "{name:path}" the rest
  RouteHandler handler;
  Body body = Body::json;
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
    {Method::get,  "/channels",                                 entry_page},
    {Method::get,  "/whats-new",                                entry_page},
    {Method::get,  "/keys",                                     entry_page},
    {Method::get,  "/changelog",                                entry_page},
    {Method::get,  "/projects/{project_id:int}",                entry_page},
    {Method::get,  "/projects/{project_id:int}/{tab_path:path}", entry_page},
    {Method::get,  "/batches/{batch_id:int}",                   entry_page},
    {Method::get,  "/static/{file:path}",                       static_file},

    {Method::get,  "/api/ping",                                 ping},
    {Method::post, "/api/shutdown",                             shutdown},
    {Method::get,  "/api/update/latest",                        latest_update},

    {Method::post, "/api/projects/{project_id:int}/jobs",        start_job},
    {Method::get,  "/api/projects/{project_id:int}/jobs/latest", latest_job},
    {Method::post, "/api/jobs/{job_id:int}/cancel",              cancel_job},
    {Method::get,  "/api/jobs/{job_id:int}/events",              job_events},

    {Method::post, "/api/batches",                               create_batch},
    {Method::get,  "/api/batches",                               list_batches},
    {Method::get,  "/api/batches/{batch_id:int}",                get_batch},
    {Method::post, "/api/batches/{batch_id:int}/stop",           stop_batch},
    {Method::post, "/api/batches/{batch_id:int}/resume",         resume_batch},
    {Method::post, "/api/batches/{batch_id:int}/dismiss",        dismiss_batch},
    {Method::get,  "/api/batches/{batch_id:int}/events",         batch_events},

    {Method::get,   "/api/projects",                                       list_projects},
    {Method::post,  "/api/projects",                                       create_project},
    {Method::get,   "/api/projects/trash",                                 list_trash},
    {Method::del,   "/api/projects/trash/expired",                         purge_expired_trash},
    {Method::get,   "/api/projects/{project_id:int}",                      get_project},
    {Method::del,   "/api/projects/{project_id:int}",                      trash_project},
    {Method::post,  "/api/projects/{project_id:int}/restore",              restore_project},
    {Method::patch, "/api/projects/{project_id:int}/pin",                  pin_project},
    {Method::patch, "/api/projects/{project_id:int}/order",                reorder_project},
    {Method::post,  "/api/projects/{project_id:int}/project-settings",     save_project_settings},
    {Method::post,  "/api/projects/{project_id:int}/open-folder",          open_project_folder},
    {Method::post,  "/api/projects/{project_id:int}/uploads",              upload_files, Body::stream},
    {Method::get,   "/api/projects/{project_id:int}/files",                list_files},
    {Method::post,  "/api/projects/{project_id:int}/files/batch-delete",   delete_files},
    {Method::del,   "/api/projects/{project_id:int}/files",                delete_file},
    {Method::get,   "/media/{template_key}/{topic_name}/{path:path}",      serve_media},

    {Method::get,   "/api/projects/{project_id:int}/content",              get_content},
    {Method::post,  "/api/projects/{project_id:int}/content",              save_content},
    {Method::post,  "/api/projects/{project_id:int}/brief",                save_brief},
    {Method::post,  "/api/projects/{project_id:int}/content/generate",     generate_content},
    {Method::get,   "/api/projects/{project_id:int}/content/generate/status", content_generate_status},
    {Method::post,  "/api/projects/{project_id:int}/content/generate/cancel", cancel_content_generate},
    {Method::get,   "/api/projects/{project_id:int}/content/references/{ref_index:int}", get_reference},

    {Method::get,   "/api/projects/{project_id:int}/content/tools/topic-score",    get_topic_score},
    {Method::post,  "/api/projects/{project_id:int}/content/tools/topic-score",    run_topic_score},
    {Method::get,   "/api/projects/{project_id:int}/content/tools/viral-doctor",   get_viral_doctor},
    {Method::post,  "/api/projects/{project_id:int}/content/tools/viral-doctor",   run_viral_doctor},
    {Method::get,   "/api/projects/{project_id:int}/content/tools/title-cover-ab", get_title_cover_ab},
    {Method::post,  "/api/projects/{project_id:int}/content/tools/title-cover-ab", run_title_cover_ab},
    {Method::post,  "/api/projects/{project_id:int}/releases/replay",              run_publish_replay},
    {Method::get,   "/api/projects/{project_id:int}/releases",                     list_release_links},
    {Method::post,  "/api/projects/{project_id:int}/releases",                     create_release_links},
    {Method::patch, "/api/projects/{project_id:int}/releases/{link_id:int}",       update_release_link},
    {Method::del,   "/api/projects/{project_id:int}/releases/{link_id:int}",       delete_release_link},
    {Method::get,   "/api/projects/{project_id:int}/scene-prompt",                 get_scene_prompt},
    {Method::get,   "/api/projects/{project_id:int}/subtitles",                    get_subtitles},
    {Method::post,  "/api/projects/{project_id:int}/subtitles",                    save_subtitles},
    {Method::post,  "/api/projects/{project_id:int}/subtitles/corrections",        propose_subtitle_corrections},
    {Method::get,   "/api/projects/{project_id:int}/scene-images/status",          get_scene_images_status},
    {Method::get,   "/api/projects/{project_id:int}/article-conversion/status",    get_article_conversion_status},
    {Method::post,  "/api/projects/{project_id:int}/article-conversion/author-notes", save_author_notes},
    {Method::post,  "/api/transcribe-audio",                                       transcribe_audio, Body::stream},

    {Method::get,  "/api/templates",                              list_templates},
    {Method::post, "/api/templates",                              create_template},
    {Method::post, "/api/templates/open-root",                    open_template_root},
    {Method::get,  "/api/templates/{key}",                        get_template_form},
    {Method::put,  "/api/templates/{key}",                        update_template},
    {Method::post, "/api/templates/{key}/open-folder",            open_template_folder},
    {Method::post, "/api/templates/{key}/open-products-folder",   open_template_products_folder},
    {Method::del,  "/api/orphan-templates/{key}",                 clear_orphan_template},

    {Method::get,  "/api/settings/secrets",                       get_settings},
    {Method::post, "/api/settings/secrets",                       save_settings},
    {Method::post, "/api/settings/open-data-folder",              open_data_folder},
    {Method::get,  "/api/settings/tests",                         list_service_checks},
    {Method::post, "/api/settings/tests/{group}",                 run_service_check, Body::small},
    {Method::get,  "/api/settings/data-location",                 data_location},
    {Method::get,  "/api/settings/data-location/status",          data_location_status},
    {Method::post, "/api/settings/data-location/migrate",         migrate_data_location},

    {Method::get,  "/api/account/status",                         account_status},
    {Method::post, "/api/account/login/start",                    account_login_start},
    {Method::post, "/api/account/login/poll",                     account_login_poll},
    {Method::get,  "/api/account/config/status",                  account_config_status},
    {Method::post, "/api/account/config/sync-enabled",            account_sync_enabled},
    {Method::post, "/api/account/config/push",                    account_config_push},
    {Method::get,  "/api/account/config/pull",                    account_config_pull},
    {Method::get,  "/api/account/config/local",                   account_config_local},
    {Method::post, "/api/account/config/apply-cloud",             account_apply_cloud},
    {Method::post, "/api/account/logout",                         account_logout},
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

std::size_t limit_of(Body body) {
  switch (body) {
  case Body::stream:
    return UPLOAD_BODY_LIMIT;
  case Body::small:
    return SMALL_BODY_LIMIT;
  case Body::json:
    break;
  }
  return JSON_BODY_LIMIT;
}

std::string_view method_name(Method method) {
  switch (method) {
  case Method::get:
    return "GET";
  case Method::post:
    return "POST";
  case Method::put:
    return "PUT";
  case Method::patch:
    return "PATCH";
  case Method::del:
    return "DELETE";
  }
  return "";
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
    // Bodies are read here rather than by the server: a request without Content-Length has no
    // body (curl -X POST sends none), while the server would wait for one until the socket
    // times out. Oversized and chunked bodies were refused before routing.
    httplib::Server::HandlerWithContentReader with_body =
        [&state, handler, names = path.names,
         body = route.body](const httplib::Request& req, httplib::Response& res,
                            const httplib::ContentReader& reader) {
          RouteCall call = make_call(state, req, res, names);
          if (body == Body::stream)
            call.reader = &reader;
          else if (req.has_header("Content-Length"))
            reader([&call, limit = limit_of(body)](const char* data, std::size_t size) {
              call.body.append(data, size);
              return call.body.size() <= limit;
            });
          handler(call);
        };
    switch (route.method) {
    case Method::post:
      server.Post(path.pattern, with_body);
      break;
    case Method::put:
      server.Put(path.pattern, with_body);
      break;
    case Method::patch:
      server.Patch(path.pattern, with_body);
      break;
    case Method::del:
      server.Delete(path.pattern, with_body);
      break;
    case Method::get:
      break;
    }
  }
}

std::vector<RouteEntry> route_entries() {
  std::vector<RouteEntry> out;
  for (const Route& route : ROUTES)
    out.push_back({method_name(route.method), route.path});
  return out;
}

std::size_t body_limit(const std::string& method, const std::string& path) {
  // Only routes with a limit of their own are looked at; the path is matched as the server
  // will route it.
  static const auto special = [] {
    std::vector<std::tuple<Method, std::regex, std::size_t>> out;
    for (const Route& route : ROUTES)
      if (limit_of(route.body) != JSON_BODY_LIMIT)
        out.emplace_back(route.method, std::regex(compile(route.path).pattern),
                         limit_of(route.body));
    return out;
  }();
  for (const auto& [route_method, pattern, limit] : special)
    if (method == method_name(route_method) && std::regex_match(path, pattern)) return limit;
  return JSON_BODY_LIMIT;
}

} // namespace tellvane::workbench
