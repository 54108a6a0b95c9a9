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
  // Streaming routes only (their body is not read beforehand): reads the body as it arrives.
  const httplib::ContentReader* reader = nullptr;

  // A path parameter's text; a name the route does not declare is a programming error.
  const std::string& param(std::string_view name) const;
  // A path parameter declared as an integer (404 when it does not fit, as for an unknown address).
  std::int64_t int_param(std::string_view name) const;
};

using RouteHandler = void (*)(RouteCall&);

// Adds every route of the table to the server.
void register_routes(httplib::Server& server, AppState& state);

// The method and path template of every route, as the table declares them ("GET",
// "/api/jobs/{job_id:int}/events"), for checks that must reach every route there is.
struct RouteEntry {
  std::string_view method;
  std::string_view path;
};
std::vector<RouteEntry> route_entries();

// The largest body the route a request addresses reads: uploads stream far more than a JSON body.
std::size_t body_limit(const std::string& method, const std::string& path);

// The shell: entry pages, static files, liveness and shutdown (routes_shell.cpp).
void entry_page(RouteCall& call);
void static_file(RouteCall& call);
void ping(RouteCall& call);
// Whether a newer installer is out (routes_update.cpp).
void latest_update(RouteCall& call);
void shutdown(RouteCall& call);

// Production jobs and their event streams (routes_jobs.cpp).
void start_job(RouteCall& call);
void latest_job(RouteCall& call);
void cancel_job(RouteCall& call);
void job_events(RouteCall& call);

// Batches of topics produced unattended, their report and their progress stream
// (routes_batches.cpp).
void create_batch(RouteCall& call);
void list_batches(RouteCall& call);
void get_batch(RouteCall& call);
void stop_batch(RouteCall& call);
void resume_batch(RouteCall& call);
void dismiss_batch(RouteCall& call);
void batch_events(RouteCall& call);

// Projects: create, list, trash, pin and order, per-topic settings (routes_projects.cpp).
void list_projects(RouteCall& call);
void create_project(RouteCall& call);
void list_trash(RouteCall& call);
void purge_expired_trash(RouteCall& call);
void get_project(RouteCall& call);
void trash_project(RouteCall& call);
void restore_project(RouteCall& call);
void pin_project(RouteCall& call);
void reorder_project(RouteCall& call);
void save_project_settings(RouteCall& call);
void open_project_folder(RouteCall& call);

// The files of a topic folder: uploads, listing, deletion and media (routes_media.cpp).
void upload_files(RouteCall& call);
void list_files(RouteCall& call);
void delete_files(RouteCall& call);
void delete_file(RouteCall& call);
void serve_media(RouteCall& call);

// The script and the brief as the user edits them (routes_content.cpp).
void get_content(RouteCall& call);
void save_content(RouteCall& call);
void save_brief(RouteCall& call);
// Script generation by the chat model, its live status, its stop, and the references it used.
void generate_content(RouteCall& call);
void content_generate_status(RouteCall& call);
void cancel_content_generate(RouteCall& call);
void get_reference(RouteCall& call);

// The content tools with their cached reports (routes_tools.cpp): GET answers the last report,
// POST runs the tool afresh and keeps its report.
void get_topic_score(RouteCall& call);
void run_topic_score(RouteCall& call);
void get_viral_doctor(RouteCall& call);
void run_viral_doctor(RouteCall& call);
void get_title_cover_ab(RouteCall& call);
void run_title_cover_ab(RouteCall& call);
void run_publish_replay(RouteCall& call);

// Where a topic was published (routes_releases.cpp).
void list_release_links(RouteCall& call);
void create_release_links(RouteCall& call);
void update_release_link(RouteCall& call);
void delete_release_link(RouteCall& call);

// Which prompt made a scene image or cover, and whether every scene image is there
// (routes_scene_views.cpp).
void get_scene_prompt(RouteCall& call);
void get_subtitles(RouteCall& call);
void propose_subtitle_corrections(RouteCall& call);
void save_subtitles(RouteCall& call);
void get_scene_images_status(RouteCall& call);

// A recording recognised into text for the brief (routes_transcribe.cpp).
void transcribe_audio(RouteCall& call);

// Converting a finished video topic into an illustrated article: where it stands, and the
// author's notes that steer it (routes_articles.cpp).
void get_article_conversion_status(RouteCall& call);
void save_author_notes(RouteCall& call);

// Channels: list, create, the edit form, opening their folders, clearing the projects of a
// channel whose folder is gone (routes_channels.cpp).
void list_templates(RouteCall& call);
void create_template(RouteCall& call);
void get_template_form(RouteCall& call);
void update_template(RouteCall& call);
void open_template_folder(RouteCall& call);
void open_template_products_folder(RouteCall& call);
void open_template_root(RouteCall& call);
void clear_orphan_template(RouteCall& call);

// Settings: the `.env` values with their table (service keys masked), saving them with the
// re-read of the runtime configuration, the data folder and where the products live
// (routes_settings.cpp).
void get_settings(RouteCall& call);
void save_settings(RouteCall& call);
void open_data_folder(RouteCall& call);
// "测试连接": the groups that have a check, and one check with the form's unsaved values.
void list_service_checks(RouteCall& call);
void run_service_check(RouteCall& call);
void data_location(RouteCall& call);
void data_location_status(RouteCall& call);
// Moves the products folder to another place on a thread of its own; takes effect at the restart.
void migrate_data_location(RouteCall& call);

// The cloud account: device pairing, the sync choice, pushing the configuration, previewing and
// applying a cloud revision, signing out (routes_account.cpp). Loopback callers only.
void account_status(RouteCall& call);
void account_login_start(RouteCall& call);
void account_login_poll(RouteCall& call);
void account_config_status(RouteCall& call);
void account_sync_enabled(RouteCall& call);
void account_config_push(RouteCall& call);
void account_config_local(RouteCall& call);
void account_config_pull(RouteCall& call);
void account_apply_cloud(RouteCall& call);
void account_logout(RouteCall& call);

} // namespace tellvane::workbench
