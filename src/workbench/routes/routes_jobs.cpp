#include "production/steps.h"
#include "support/files.h"
#include "support/json_file.h"
#include "support/text.h"
#include "workbench/http_util.h"
#include "workbench/jobs/job_manager.h"
#include "workbench/routes/route_helpers.h"
#include "workbench/routes/routes.h"

#include <algorithm>

namespace tellvane::workbench {

namespace {

constexpr auto kStreamPoll = std::chrono::milliseconds(200);
constexpr auto kKeepAlive = std::chrono::seconds(1);
// Output sent in one write at most: a reader far behind catches up in pieces.
constexpr std::size_t kStreamBatchBytes = 256 * 1024;

bool is_step_name(std::string_view name) {
  return name == "full" || std::find(production::STEP_ORDER.begin(), production::STEP_ORDER.end(),
                                     name) != production::STEP_ORDER.end();
}

std::string event(const std::string& line, bool done) {
  return "data: " + json_file::dump(Json{{"line", line}, {"done", done}}, -1) + "\n\n";
}

JobRequest job_request(const Json& body) {
  JobRequest request;
  auto bad = [](const char* field, const char* type, const char* msg) {
    return HttpError(
        ErrorKind::validation,
        Json::array({Json{{"type", type}, {"loc", Json::array({"body", field})}, {"msg", msg}}}));
  };
  if (auto it = body.find("steps"); it != body.end() && !it->is_null()) {
    if (!it->is_array()) throw bad("steps", "list_type", "Input should be a valid list");
    for (const auto& step : *it) {
      if (!step.is_string()) throw bad("steps", "string_type", "Input should be a valid string");
      // Only known names reach the child's command line: "--allow-incomplete-video" as a step
      // would otherwise set that flag without the request's confirmation.
      const std::string name = step.get<std::string>();
      if (!is_step_name(name))
        throw HttpError(ErrorKind::validation,
                        Json::array({Json{{"type", "enum"},
                                          {"loc", Json::array({"body", "steps"})},
                                          {"msg", "未知步骤: " + name},
                                          {"input", name}}}));
      request.steps.push_back(name);
    }
  }
  for (auto [field, target] :
       {std::pair{"dry_run", &request.dry_run},
        std::pair{"allow_incomplete_video", &request.allow_incomplete_video}}) {
    if (auto it = body.find(field); it != body.end()) {
      if (!it->is_boolean()) throw bad(field, "bool_type", "Input should be a valid boolean");
      *target = it->get<bool>();
    }
  }
  return request;
}

// Streams a live job: its history first, then the lines as they arrive, then the closing event.
// Pending lines go out in one write; the handler waits for new lines at most one poll period.
// A comment line goes out after a quiet second: it keeps proxies and browsers from timing the
// stream out, and a write that fails is how a closed tab is noticed while the job is silent
// (an encode can be quiet for minutes), so its thread is free again within seconds.
void stream_live(httplib::Response& res, std::shared_ptr<JobRuntime> job) {
  struct Progress {
    std::uint64_t sent = 0; // bytes of the job's output
    std::chrono::steady_clock::time_point last_write = std::chrono::steady_clock::now();
  };
  auto progress = std::make_shared<Progress>();
  res.set_chunked_content_provider(
      "text/event-stream", [job, progress](std::size_t, httplib::DataSink& sink) {
        auto write = [&](const std::string& data) {
          progress->last_write = std::chrono::steady_clock::now();
          return sink.write(data.data(), data.size());
        };
        const bool was_done = job->done();
        const auto output = job->output_from(progress->sent, kStreamBatchBytes);
        if (!output.lines.empty()) {
          std::string batch;
          for (const auto& line : output.lines)
            batch += event(line, false);
          if (!write(batch)) return false;
          progress->sent = output.next;
          return true;
        }
        if (was_done) {
          write(event("", true));
          sink.done();
          return true;
        }
        if (std::chrono::steady_clock::now() - progress->last_write >= kKeepAlive)
          return write(": keep-alive\n\n");
        job->wait_for_output(progress->sent, kStreamPoll);
        return true;
      });
}

void stream_fixed(httplib::Response& res, std::string body) {
  res.set_content(std::move(body), "text/event-stream");
}

} // namespace

void start_job(RouteCall& call) {
  const JobRequest request = job_request(json_body(call.body));
  const Json project = project_or_404(call.state, call.int_param("project_id"));
  call.state.migration.guard_not_migrating();
  auto job = call.state.jobs->start(project, request);
  if (!job) throw HttpError(ErrorKind::conflict, "project already has an active job");
  send_json(call.res, 200, *job);
}

void latest_job(RouteCall& call) {
  const Json project = project_or_404(call.state, call.int_param("project_id"));
  auto latest = call.state.db.get_latest_job(project["id"].get<std::int64_t>());
  if (!latest)
    return send_json(call.res, 200,
                     Json{{"job", nullptr}, {"running", false}, {"log_available", false}});
  const std::int64_t job_id = (*latest)["id"].get<std::int64_t>();
  bool running = false, log_available = false;
  if (auto runtime = call.state.jobs->get(job_id)) {
    running = !runtime->done();
    log_available = true;
  } else {
    std::error_code ec;
    log_available = std::filesystem::exists(call.state.jobs->log_path(job_id), ec);
  }
  send_json(call.res, 200,
            Json{{"job", *latest}, {"running", running}, {"log_available", log_available}});
}

void cancel_job(RouteCall& call) {
  const std::int64_t job_id = call.int_param("job_id");
  if (!call.state.db.get_job(job_id)) throw HttpError(ErrorKind::not_found, "job not found");
  auto answer = call.state.jobs->cancel(job_id);
  if (!answer) throw HttpError(ErrorKind::not_found, "job is not active in this server process");
  send_json(call.res, 200, *answer);
}

void job_events(RouteCall& call) {
  const std::int64_t job_id = call.int_param("job_id");
  if (auto job = call.state.jobs->get(job_id)) return stream_live(call.res, job);
  if (!call.state.db.get_job(job_id)) throw HttpError(ErrorKind::not_found, "job not found");
  const auto log = call.state.jobs->log_path(job_id);
  std::error_code ec;
  if (!std::filesystem::exists(log, ec))
    return stream_fixed(call.res, event("job is not active in this server process\n", true));
  auto content = files::read_text(log);
  if (!content)
    return stream_fixed(call.res, event("读取日志失败：无法读取 " + log.string() + "\n", true));
  std::string body;
  if (!content->empty()) body += event(text::sanitize_utf8(*content), false);
  body += event("", true);
  stream_fixed(call.res, std::move(body));
}

} // namespace tellvane::workbench
