#include "articles/article_conversion.h"
#include "workbench/http_util.h"
#include "workbench/request_fields.h"
#include "workbench/routes/route_helpers.h"
#include "workbench/routes/routes.h"

namespace tellvane::workbench {

void get_article_conversion_status(RouteCall& call) {
  const std::int64_t project_id = call.int_param("project_id");
  const Json project = project_or_404(call.state, project_id);
  Json status = articles::article_conversion_status(project.at("topic_name").get<std::string>(),
                                                    project.at("template").get<std::string>());
  // The browser keeps the conversion button and the notes editor still while a job holds the
  // topic folder, whichever job it is.
  status["running"] = call.state.db.has_active_job(project_id);
  send_json(call.res, 200, status);
}

void save_author_notes(RouteCall& call) {
  call.state.migration.guard_not_migrating();
  const Json project = project_or_404(call.state, call.int_param("project_id"));
  const Json body = json_body(call.body);
  // null clears the notes; a body without the member is refused rather than read as "clear",
  // so a client that forgot the field cannot wipe what the author wrote.
  const auto it = body.find("author_notes");
  const std::string notes = it != body.end() && it->is_null()
                                ? std::string()
                                : required_string_field(body, "author_notes");
  const std::string stored =
      articles::write_author_notes(project.at("topic_name").get<std::string>(),
                                   project.at("template").get<std::string>(), notes);
  send_json(call.res, 200,
            Json{{"ok", true},
                 {"author_notes", stored},
                 {"author_notes_length", articles::author_notes_length(stored)}});
}

} // namespace tellvane::workbench
