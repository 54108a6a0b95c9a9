#include "authoring/parse_topic.h"
#include "storage/project_file.h"
#include "storage/topic_folders.h"
#include "support/files.h"
#include "workbench/http_util.h"
#include "workbench/project_content.h"
#include "workbench/request_fields.h"
#include "workbench/route_helpers.h"
#include "workbench/routes.h"
#include "workbench/topic_files.h"

namespace tellvane::workbench {

namespace fs = std::filesystem;

namespace {

Json or_null(std::optional<Json> value) {
  return value ? std::move(*value) : Json(nullptr);
}

} // namespace

void get_content(RouteCall& call) {
  const Json project = project_or_404(call.state, call.int_param("project_id"));
  const std::int64_t id = project.at("id").get<std::int64_t>();
  const auto topic = project.at("topic_name").get<std::string>();
  const auto channel = project.at("template").get<std::string>();
  const fs::path root = topic_root(call.state, project);
  const fs::path script = root / "content.md";
  std::error_code ec;
  const bool exists = fs::exists(script, ec);
  const bool generating = call.state.content_gens.is_generating(id);
  // A "running" record left by a process that ended during a generation is never shown.
  auto timing = storage::read_content_generate_timing(root);
  if (timing && (*timing)["status"] == "running" && !generating) timing.reset();
  send_json(call.res, 200,
            Json{{"exists", exists},
                 {"content", exists ? files::read_text(script).value_or("") : ""},
                 {"summary", or_null(content_summary(root, channel))},
                 {"references", reference_entries(root)},
                 {"content_review", or_null(review_entry(root))},
                 {"brief", read_brief(root)},
                 {"tavily_topic", storage::project_tavily_topic(root, topic, channel).value_or("")},
                 {"modified_at", exists ? Json(modified_ms(script)) : Json(nullptr)},
                 {"generating", generating},
                 {"content_generate", or_null(std::move(timing))}});
}

void save_content(RouteCall& call) {
  const std::string content = string_field(json_body(call.body), "content", "");
  call.state.migration.guard_not_migrating();
  const Json project = project_or_404(call.state, call.int_param("project_id"));
  const auto dirs = storage::ensure_topic_dirs(call.state.paths.products_dir,
                                               project.at("topic_name").get<std::string>(),
                                               project.at("template").get<std::string>());
  files::write_atomic(dirs.root / "content.md", authoring::normalize_content_md_escapes(content));
  send_json(call.res, 200, Json{{"ok", true}});
}

void save_brief(RouteCall& call) {
  const std::string brief = string_field(json_body(call.body), "brief", "");
  call.state.migration.guard_not_migrating();
  const Json project = project_or_404(call.state, call.int_param("project_id"));
  write_brief(call.state.paths.products_dir, project.at("topic_name").get<std::string>(),
              project.at("template").get<std::string>(), brief);
  send_json(call.res, 200, Json{{"ok", true}});
}

} // namespace tellvane::workbench
