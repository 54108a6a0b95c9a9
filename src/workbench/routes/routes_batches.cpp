// Batches of topics produced unattended: made, listed, read, stopped, resumed, dismissed, and
// watched as a stream of their state.

#include "support/json_file.h"
#include "workbench/http_util.h"
#include "workbench/jobs/batch_runner.h"
#include "workbench/routes/routes.h"

namespace tellvane::workbench {

namespace {

constexpr auto kStreamPoll = std::chrono::milliseconds(250);
constexpr auto kKeepAlive = std::chrono::seconds(1);

std::string event(const Json& batch) {
  return "data: " + json_file::dump(batch, -1) + "\n\n";
}

bool has_ended(const Json& batch) {
  const std::string status = batch.value("status", std::string());
  return status == "finished" || status == "cancelled";
}

Json batch_or_404(const std::optional<Json>& batch) {
  if (!batch) throw HttpError(ErrorKind::not_found, "批量任务不存在");
  return *batch;
}

} // namespace

// A second batch made while one runs is not refused: it waits behind the running one and starts
// when that one ends ("queued"), so a creator can add the evening's second list without
// watching the first. Its topics that the first batch already holds are skipped with the reason.
void create_batch(RouteCall& call) {
  const Json body = json_body(call.body);
  const auto ids = body.find("project_ids");
  if (ids == body.end() || !ids->is_array())
    throw HttpError(ErrorKind::invalid, "请求体应为 {\"project_ids\": [主题 id, …], \"steps\": "
                                        "\"full\" | \"video\" | \"article\"}");
  std::vector<std::int64_t> project_ids;
  for (const auto& id : *ids) {
    if (!id.is_number_integer()) throw HttpError(ErrorKind::invalid, "主题 id 应为整数");
    project_ids.push_back(id.get<std::int64_t>());
  }
  std::string steps = "full";
  if (const auto it = body.find("steps"); it != body.end() && !it->is_null()) {
    if (!it->is_string())
      throw HttpError(ErrorKind::invalid, "steps 只能是 full（完整制作）、video 或 article");
    steps = it->get<std::string>();
  }
  call.state.migration.guard_not_migrating();
  send_json(call.res, 200, call.state.batches->create(project_ids, steps));
}

void list_batches(RouteCall& call) {
  send_json(call.res, 200, call.state.batches->list());
}

void get_batch(RouteCall& call) {
  send_json(call.res, 200, batch_or_404(call.state.batches->get(call.int_param("batch_id"))));
}

void stop_batch(RouteCall& call) {
  const Json body = json_body(call.body);
  const auto rest = body.find("rest");
  if (rest == body.end() || !rest->is_string() || (*rest != "queue" && *rest != "cancel"))
    throw HttpError(ErrorKind::invalid,
                    "rest 应为 \"queue\"（未开始的主题留在队列，可继续）或 \"cancel\"（全部取消）");
  send_json(call.res, 200,
            batch_or_404(call.state.batches->stop(call.int_param("batch_id"), *rest == "cancel")));
}

void resume_batch(RouteCall& call) {
  send_json(call.res, 200, batch_or_404(call.state.batches->resume(call.int_param("batch_id"))));
}

void dismiss_batch(RouteCall& call) {
  send_json(call.res, 200, batch_or_404(call.state.batches->dismiss(call.int_param("batch_id"))));
}

// The batch as it is now, then again whenever it changes, until it has ended. A comment line
// after a quiet second notices a closed tab while the batch stays the same for minutes.
void batch_events(RouteCall& call) {
  const std::int64_t batch_id = call.int_param("batch_id");
  batch_or_404(call.state.batches->get(batch_id));
  struct Progress {
    std::string last_sent;
    std::uint64_t seen_version = 0;
    std::chrono::steady_clock::time_point last_write = std::chrono::steady_clock::now();
  };
  auto progress = std::make_shared<Progress>();
  BatchRunner& runner = *call.state.batches;
  call.res.set_chunked_content_provider(
      "text/event-stream", [&runner, batch_id, progress](std::size_t, httplib::DataSink& sink) {
        const std::uint64_t version = runner.version();
        const auto batch = runner.get(batch_id);
        if (!batch) {
          sink.done();
          return true;
        }
        const std::string data = event(*batch);
        if (data != progress->last_sent) {
          progress->last_sent = data;
          progress->last_write = std::chrono::steady_clock::now();
          if (!sink.write(data.data(), data.size())) return false;
        }
        if (has_ended(*batch)) {
          sink.done();
          return true;
        }
        if (std::chrono::steady_clock::now() - progress->last_write >= kKeepAlive) {
          progress->last_write = std::chrono::steady_clock::now();
          static const std::string keep_alive = ": keep-alive\n\n";
          return sink.write(keep_alive.data(), keep_alive.size());
        }
        progress->seen_version = version;
        runner.wait_for_change(version, kStreamPoll);
        return true;
      });
}

} // namespace tellvane::workbench
