#include "authoring/generation.h"
#include "authoring/parse_topic.h"
#include "authoring/script_writer.h"
#include "storage/config.h"
#include "storage/project_file.h"
#include "storage/topic_folders.h"
#include "support/files.h"
#include "support/logging.h"
#include "support/time_util.h"
#include "workbench/content/project_content.h"
#include "workbench/content/topic_files.h"
#include "workbench/http_util.h"
#include "workbench/request_fields.h"
#include "workbench/routes/route_helpers.h"
#include "workbench/routes/routes.h"

#include <exception>
#include <pthread.h>
#include <thread>

namespace tellvane::workbench {

namespace fs = std::filesystem;

namespace {

Json or_null(std::optional<Json> value) {
  return value ? std::move(*value) : Json(nullptr);
}

// Reports of the content tools that judged the previous script; a new script makes them wrong.
constexpr const char* SCRIPT_DEPENDENT_REPORTS[] = {"script_viral_doctor.json",
                                                    "title_cover_ab_generator.json"};

// Whatever way a generation ends, its timing is recorded and the project is free again.
class GenerationEnd {
public:
  GenerationEnd(ContentGenRegistry& registry, std::shared_ptr<ContentGenRuntime> runtime)
      : registry_(registry), runtime_(std::move(runtime)) {}
  ~GenerationEnd() {
    const double finished_at = time_util::now_seconds();
    try {
      storage::write_content_generate_finished(
          runtime_->topic_root, runtime_->topic_name, runtime_->template_key, runtime_->started_at,
          finished_at, status, runtime_->final_stages(finished_at));
    } catch (const std::exception& e) {
      logging::get("video_maker.web")->warn("cannot record the generation's end: {}", e.what());
    }
    registry_.unregister(runtime_->project_id);
  }
  GenerationEnd(const GenerationEnd&) = delete;
  GenerationEnd& operator=(const GenerationEnd&) = delete;

  std::string status = "error";

private:
  ContentGenRegistry& registry_;
  std::shared_ptr<ContentGenRuntime> runtime_;
};

// Runs the script writer on a thread named after the project and waits for it; its failure,
// if any, is rethrown here.
std::filesystem::path write_script_on_own_thread(const ContentGenRuntime& runtime,
                                                 const std::string& material,
                                                 authoring::ScriptOptions options) {
  std::filesystem::path written;
  std::exception_ptr failure;
  std::thread worker([&] {
    // Linux keeps 15 bytes of a thread name; longer ids are cut rather than refused.
    const std::string name = "content-gen-" + std::to_string(runtime.project_id);
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    try {
      written = authoring::write_content_md(runtime.topic_name, material, options);
    } catch (...) {
      failure = std::current_exception();
    }
  });
  worker.join();
  if (failure) std::rethrow_exception(failure);
  return written;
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
                 {"brief_file", material_file_name(root)},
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

void generate_content(RouteCall& call) {
  // A request without a body asks for a generation from the stored material.
  const Json body = call.body.empty() ? Json::object() : json_body(call.body);
  const auto brief = nullable_string_field(body, "brief");
  const auto tavily_topic = nullable_string_field(body, "tavily_topic");
  const Json project = project_or_404(call.state, call.int_param("project_id"));
  call.state.migration.guard_not_migrating();
  const std::int64_t id = project.at("id").get<std::int64_t>();
  const auto topic = project.at("topic_name").get<std::string>();
  const auto channel = project.at("template").get<std::string>();
  const fs::path root = topic_root(call.state, project);

  auto runtime = call.state.content_gens.register_generation(id, topic, channel, root);
  if (!runtime)
    throw HttpError(ErrorKind::conflict, "content is already being generated for this project");
  GenerationEnd end(call.state.content_gens, runtime);

  storage::write_content_generate_started(root, topic, channel, runtime->started_at);
  if (brief && !brief->empty()) write_brief(call.state.paths.products_dir, topic, channel, *brief);
  if (tavily_topic) storage::write_project_settings(root, topic, channel, tavily_topic);
  config::reload_runtime_config();

  std::string material;
  try {
    material = authoring::load_user_brief(topic, brief.value_or(""), channel);
  } catch (const Error& e) {
    // Without material there is nothing to generate from; the loader says where to put it.
    throw HttpError(ErrorKind::internal, e.what());
  }

  authoring::ScriptOptions options{
      .template_key = channel,
      .should_cancel = [runtime] { return runtime->cancel_requested.load(); },
      .on_stage = [runtime](std::string_view stage) { runtime->set_stage(stage); },
      .on_search_notice =
          [runtime](const authoring::SearchNotice& notice) {
            runtime->add_search_notice(notice.to_json());
          },
  };
  fs::path written;
  try {
    written = write_script_on_own_thread(*runtime, material, std::move(options));
  } catch (const Error& e) {
    if (e.kind() == ErrorKind::cancelled) {
      end.status = "cancelled";
      throw HttpError(ErrorKind::cancelled, std::string(authoring::GENERATION_CANCELLED_MESSAGE));
    }
    // The writer's failures carry a message for the user (a refused key, an empty reply);
    // only a fault of the program itself stays the plain 500 of the error handler.
    if (e.kind() != ErrorKind::internal) return send_error(call.res, 502, e.what());
    throw;
  }
  // The reports that judged the old script go once a new one has replaced it; a failed or
  // stopped generation leaves the old script, and its reports with it.
  for (const char* report : SCRIPT_DEPENDENT_REPORTS) {
    std::error_code ec;
    fs::remove(root / "tool_reports" / report, ec);
  }
  Json answer{{"path", written.string()},
              {"summary", or_null(content_summary(root, channel))},
              {"references", reference_entries(root)},
              {"search_notices", runtime->search_notices()},
              {"content_review", or_null(review_entry(root))}};
  end.status = "success";
  send_json(call.res, 200, answer);
}

void content_generate_status(RouteCall& call) {
  const Json project = project_or_404(call.state, call.int_param("project_id"));
  const std::int64_t id = project.at("id").get<std::int64_t>();
  // One look at the registry: a runtime taken here stays readable even if it ends meanwhile.
  if (auto runtime = call.state.content_gens.get(id)) {
    Json status{{"running", true},
                {"cancelling", runtime->cancel_requested.load()},
                {"started_at", runtime->started_at}};
    status.update(runtime->stage_payload());
    // The search problems met so far, so the page can show them while the request is open.
    status["search_notices"] = runtime->search_notices();
    return send_json(call.res, 200, status);
  }
  Json status{{"running", false}, {"cancelling", false}};
  // A "running" record left by a process that ended during a generation is never shown.
  auto timing = storage::read_content_generate_timing(topic_root(call.state, project));
  if (timing && (*timing)["status"] != "running") status["content_generate"] = std::move(*timing);
  send_json(call.res, 200, status);
}

void cancel_content_generate(RouteCall& call) {
  const Json project = project_or_404(call.state, call.int_param("project_id"));
  auto runtime = call.state.content_gens.get(project.at("id").get<std::int64_t>());
  if (!runtime) return send_json(call.res, 200, Json{{"ok", true}, {"already_done", true}});
  if (runtime->cancel_requested.exchange(true))
    return send_json(call.res, 200, Json{{"ok", true}, {"already_cancelling", true}});
  send_json(call.res, 200, Json{{"ok", true}});
}

void get_reference(RouteCall& call) {
  const Json project = project_or_404(call.state, call.int_param("project_id"));
  send_json(call.res, 200,
            reference_detail(topic_root(call.state, project), call.int_param("ref_index")));
}

} // namespace tellvane::workbench
