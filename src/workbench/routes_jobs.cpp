#include "support/files.h"
#include "support/text.h"
#include "workbench/http_util.h"
#include "workbench/job_manager.h"
#include "workbench/route_helpers.h"
#include "workbench/routes.h"


namespace tellvane::workbench {

namespace {

constexpr auto kStreamPoll = std::chrono::milliseconds(200);

std::string event(const std::string& line, bool done) {
  return "data: " + json_file::dump(Json{{"line", line}, {"done", done}}, -1) + "\n\n";
}

JobRequest job_request(const Json& body) {
  JobRequest request;
  auto bad = [](const char* field, const char* type, const char* msg) {
    return HttpError(422, Json::array({Json{{"type", type}, {"loc", Json::array({"body", field})}, {"msg", msg}}}));
  };
  if (auto it = body.find("steps"); it != body.end() && !it->is_null()) {
    if (!it->is_array())
      throw bad("steps", "list_type", "Input should be a valid list");
    for (const auto& step : *it) {
      if (!step.is_string())
        throw bad("steps", "string_type", "Input should be a valid string");
      request.steps.push_back(step.get<std::string>());
    }
  }
  for (auto [field, target] : {std::pair{"dry_run", &request.dry_run},
                               std::pair{"allow_incomplete_video", &request.allow_incomplete_video}}) {
    if (auto it = body.find(field); it != body.end()) {
      if (!it->is_boolean())
        throw bad(field, "bool_type", "Input should be a valid boolean");
      *target = it->get<bool>();
    }
  }
  return request;
}

// Streams a live job: its history first, then the lines as they arrive, then the closing event.
// Pending lines go out in one write; the handler waits for new lines at most one poll period.
void stream_live(httplib::Response& res, std::shared_ptr<JobRuntime> job) {
  auto sent = std::make_shared<std::size_t>(0);
  res.set_chunked_content_provider("text/event-stream", [job, sent](std::size_t, httplib::DataSink& sink) {
    const bool was_done = job->done();
    const auto lines = job->lines_since(*sent);
    if (!lines.empty()) {
      std::string batch;
      for (const auto& line : lines)
        batch += event(line, false);
      if (!sink.write(batch.data(), batch.size()))
        return false;
      *sent += lines.size();
      return true;
    }
    if (was_done) {
      const std::string last = event("", true);
      sink.write(last.data(), last.size());
      sink.done();
      return true;
    }
    job->wait_for_lines(*sent, kStreamPoll);
    return true;
  });
}

void stream_fixed(httplib::Response& res, std::string body) {
  res.set_content(std::move(body), "text/event-stream");
}

} // namespace

void register_job_routes(httplib::Server& server, AppState& state) {
  server.Post(R"(/api/projects/(-?\d+)/jobs)", [&state](const httplib::Request& req, httplib::Response& res) {
    const Json body = json_body(req);
    const JobRequest request = job_request(body);
    const Json project = project_or_404(state, int_param(req, 1));
    state.migration.guard_not_migrating();
    auto job = state.jobs->start(project, request);
    if (!job)
      throw HttpError(409, "project already has an active job");
    send_json(res, 200, *job);
  });

  server.Get(R"(/api/projects/(-?\d+)/jobs/latest)", [&state](const httplib::Request& req, httplib::Response& res) {
    const Json project = project_or_404(state, int_param(req, 1));
    auto latest = state.db.get_latest_job(project["id"].get<std::int64_t>());
    if (!latest)
      return send_json(res, 200, Json{{"job", nullptr}, {"running", false}, {"log_available", false}});
    const std::int64_t job_id = (*latest)["id"].get<std::int64_t>();
    bool running = false, log_available = false;
    if (auto runtime = state.jobs->get(job_id)) {
      running = !runtime->done();
      log_available = true;
    } else {
      std::error_code ec;
      log_available = std::filesystem::exists(state.jobs->log_path(job_id), ec);
    }
    send_json(res, 200, Json{{"job", *latest}, {"running", running}, {"log_available", log_available}});
  });

  server.Post(R"(/api/jobs/(-?\d+)/cancel)", [&state](const httplib::Request& req, httplib::Response& res) {
    const std::int64_t job_id = int_param(req, 1);
    if (!state.db.get_job(job_id))
      throw HttpError(404, "job not found");
    send_json(res, 200, state.jobs->cancel(job_id));
  });

  server.Get(R"(/api/jobs/(-?\d+)/events)", [&state](const httplib::Request& req, httplib::Response& res) {
    const std::int64_t job_id = int_param(req, 1);
    if (auto job = state.jobs->get(job_id))
      return stream_live(res, job);
    if (!state.db.get_job(job_id))
      throw HttpError(404, "job not found");
    const auto log = state.jobs->log_path(job_id);
    std::error_code ec;
    if (!std::filesystem::exists(log, ec))
      return stream_fixed(res, event("job is not active in this server process\n", true));
    auto content = files::read_text(log);
    if (!content)
      return stream_fixed(res, event("读取日志失败：无法读取 " + log.string() + "\n", true));
    std::string body;
    if (!content->empty())
      body += event(text::sanitize_utf8(*content), false);
    body += event("", true);
    stream_fixed(res, std::move(body));
  });
}

} // namespace tellvane::workbench
