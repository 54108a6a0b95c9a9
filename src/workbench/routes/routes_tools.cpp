#include "authoring/content_tools.h"
#include "support/files.h"
#include "support/json_file.h"
#include "support/text.h"
#include "support/time_util.h"
#include "workbench/content/project_content.h"
#include "workbench/http_util.h"
#include "workbench/request_fields.h"
#include "workbench/routes/route_helpers.h"
#include "workbench/routes/routes.h"

#include <algorithm>

namespace tellvane::workbench {

namespace fs = std::filesystem;

namespace {

struct Tool {
  std::string_view name;    // also the report's file name
  std::string_view missing; // the answer when there is no report yet
};

constexpr Tool TOPIC_SCORE{"douyin_topic_scorer", "暂无选题评分，请先运行评分"};
constexpr Tool VIRAL_DOCTOR{"script_viral_doctor", "暂无脚本体检报告，请先运行体检"};
constexpr Tool TITLE_COVER_AB{"title_cover_ab_generator", "暂无标题封面方案，请先生成"};
constexpr Tool PUBLISH_REPLAY{"post_publish_replay", ""};

fs::path report_path(const fs::path& root, const Tool& tool) {
  return root / "tool_reports" / (std::string(tool.name) + ".json");
}

// What a tool run may bring; every member may be null.
struct ToolRun {
  std::optional<std::string> brief;
  std::optional<std::string> content;
  std::optional<std::string> platform;
  std::optional<std::int64_t> count;
  std::optional<std::string> metrics;
};

ToolRun tool_run(const std::string& body_text) {
  // A request without a body runs the tool on what the topic holds.
  const Json body = body_text.empty() ? Json::object() : json_body(body_text);
  return ToolRun{.brief = nullable_string_field(body, "brief"),
                 .content = nullable_string_field(body, "content"),
                 .platform = nullable_string_field(body, "platform"),
                 .count = nullable_int_field(body, "count"),
                 .metrics = nullable_string_field(body, "metrics")};
}

// Every tool route writes into the topic folder, so the guard comes before anything else.
Json guarded_project(RouteCall& call) {
  call.state.migration.guard_not_migrating();
  return project_or_404(call.state, call.int_param("project_id"));
}

// content.md's text, "" when there is none. A script that exists but cannot be read is a
// failure, not an empty script: the tool would judge nothing and replace a good report.
std::string stored_script(const fs::path& root) {
  const fs::path script = root / "content.md";
  std::error_code ec;
  if (!fs::exists(script, ec)) return {};
  auto text = files::read_text(script);
  if (!text) throw Error(ErrorKind::internal, "cannot read " + script.string());
  return *text;
}

std::string script_to_judge(const ToolRun& run, const fs::path& root) {
  std::string content = run.content ? *run.content : stored_script(root);
  if (text::is_blank(content)) throw HttpError(ErrorKind::invalid, "请先生成或填写 content.md");
  return content;
}

std::string brief_of(const ToolRun& run, const fs::path& root) {
  return run.brief ? *run.brief : read_brief(root);
}

// The report is written only once the tool has answered, so a failed run leaves the last one.
void answer_fresh(RouteCall& call, const Json& project, const Tool& tool, Json result) {
  const fs::path path = report_path(topic_root(call.state, project), tool);
  json_file::write(path, Json{{"tool", tool.name},
                              {"generated_at", time_util::now_seconds()},
                              {"project",
                               {{"id", project.at("id")},
                                {"topic_name", project.at("topic_name")},
                                {"template", project.at("template")}}},
                              {"result", result}});
  send_json(call.res, 200,
            Json{{"ok", true}, {"report_path", path.string()}, {"result", std::move(result)}});
}

void answer_cached(RouteCall& call, const Tool& tool) {
  const Json project = guarded_project(call);
  const fs::path path = report_path(topic_root(call.state, project), tool);
  // A damaged report, or one of another shape, is no report.
  const auto report = json_file::read(path);
  if (!report || !report->is_object() || !report->contains("result") ||
      !(*report)["result"].is_object())
    throw HttpError(ErrorKind::not_found, std::string(tool.missing));
  send_json(call.res, 200,
            Json{{"ok", true},
                 {"cached", true},
                 {"report_path", path.string()},
                 {"generated_at", report->value("generated_at", Json(nullptr))},
                 {"result", (*report)["result"]}});
}

std::string channel_of(const Json& project) {
  return project.at("template").get<std::string>();
}

} // namespace

void get_topic_score(RouteCall& call) {
  answer_cached(call, TOPIC_SCORE);
}

void get_viral_doctor(RouteCall& call) {
  answer_cached(call, VIRAL_DOCTOR);
}

void get_title_cover_ab(RouteCall& call) {
  answer_cached(call, TITLE_COVER_AB);
}

void run_topic_score(RouteCall& call) {
  const ToolRun run = tool_run(call.body);
  const Json project = guarded_project(call);
  const fs::path root = topic_root(call.state, project);
  Json result = authoring::douyin_topic_scorer(project.at("topic_name").get<std::string>(),
                                               brief_of(run, root), channel_of(project));
  answer_fresh(call, project, TOPIC_SCORE, std::move(result));
}

void run_viral_doctor(RouteCall& call) {
  const ToolRun run = tool_run(call.body);
  const Json project = guarded_project(call);
  const fs::path root = topic_root(call.state, project);
  const std::string content = script_to_judge(run, root);
  Json result = authoring::script_viral_doctor(content, channel_of(project), brief_of(run, root));
  answer_fresh(call, project, VIRAL_DOCTOR, std::move(result));
}

void run_title_cover_ab(RouteCall& call) {
  const ToolRun run = tool_run(call.body);
  const Json project = guarded_project(call);
  const std::string content = script_to_judge(run, topic_root(call.state, project));
  const std::string platform = run.platform && !run.platform->empty() ? *run.platform : "douyin";
  // The tool keeps the count within a dozen; this only keeps a silly number inside an int.
  const auto count = static_cast<int>(std::clamp<std::int64_t>(run.count.value_or(0), -1000, 1000));
  Json result = authoring::title_cover_ab_generator(content, channel_of(project), platform,
                                                    count == 0 ? 8 : count);
  answer_fresh(call, project, TITLE_COVER_AB, std::move(result));
}

void run_publish_replay(RouteCall& call) {
  const ToolRun run = tool_run(call.body);
  const Json project = guarded_project(call);
  const std::int64_t id = project.at("id").get<std::int64_t>();
  // The review reads the published script, never a text sent along.
  const std::string content = stored_script(topic_root(call.state, project));
  Json links = Json::array();
  for (auto& link : call.state.db.list_release_links(id))
    links.push_back(std::move(link));
  Json result =
      authoring::post_publish_replay(project.at("topic_name").get<std::string>(),
                                     channel_of(project), content, links, run.metrics.value_or(""));
  answer_fresh(call, project, PUBLISH_REPLAY, std::move(result));
}

} // namespace tellvane::workbench
