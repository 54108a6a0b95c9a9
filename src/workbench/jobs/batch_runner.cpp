#include "workbench/jobs/batch_runner.h"

#include "production/steps.h"
#include "storage/config.h"
#include "storage/templates.h"
#include "storage/topic_material.h"
#include "support/error.h"
#include "support/files.h"
#include "support/logging.h"
#include "support/text.h"
#include "support/time_util.h"
#include "workbench/app_state.h"
#include "workbench/jobs/job_manager.h"
#include "workbench/jobs/job_report.h"

#include <algorithm>
#include <pthread.h>
#include <set>

namespace tellvane::workbench {

namespace fs = std::filesystem;

namespace {

// Often enough that the page sees a topic end within a moment; a round costs a few reads of
// the database.
constexpr auto kSupervisePeriod = std::chrono::milliseconds(300);
// A creator's evening of topics; a list far longer is no batch of ours.
constexpr std::size_t kMaxTopics = 200;

const char* const kImageSlotsBusy = "槽位已满";

std::string text_of(const Json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}
std::int64_t id_of(const Json& record, const char* key = "id") {
  auto it = record.find(key);
  return it != record.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

bool is_ended(const std::string& batch_status) {
  return batch_status == "finished" || batch_status == "cancelled";
}

std::vector<std::string> with_script_first(bool article_channel) {
  std::vector<std::string> steps{"content"};
  if (article_channel)
    steps.insert(steps.end(), production::ARTICLE_FULL_STEPS.begin(),
                 production::ARTICLE_FULL_STEPS.end());
  else
    steps.insert(steps.end(), production::FULL_STEPS.begin(), production::FULL_STEPS.end());
  return steps;
}

// What a topic of the batch needs to be started, or why it cannot be.
struct Plan {
  std::optional<Json> project;
  std::vector<std::string> steps;
  std::string skip_reason; // empty: it can start
};

} // namespace

BatchRunner::BatchRunner(AppState& state) : state_(state), store_(state.paths.db_path) {}

BatchRunner::~BatchRunner() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void BatchRunner::start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "batch-runner");
    supervise();
  });
}

void BatchRunner::supervise() {
  for (;;) {
    pump();
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kSupervisePeriod, [this] { return stopping_ || wake_; });
    if (stopping_) return;
    wake_ = false;
  }
}

void BatchRunner::changed() {
  {
    std::lock_guard lock(mutex_);
    ++version_;
    wake_ = true;
  }
  changed_.notify_all();
}

std::uint64_t BatchRunner::version() const {
  std::lock_guard lock(mutex_);
  return version_;
}

void BatchRunner::wait_for_change(std::uint64_t seen, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return version_ != seen || stopping_; });
}

void BatchRunner::pump() {
  std::lock_guard round(pump_mutex_);
  try {
    bool any = settle_finished_topics();
    any = start_topics() || any;
    if (any) changed();
  } catch (const std::exception& e) {
    // The database may be locked for a moment by another writer; the next round tries again.
    logging::get("video_maker.web")->error("batch supervision failed: {}", e.what());
  }
}

bool BatchRunner::settle_finished_topics() {
  bool any = false;
  for (const auto& topic : store_.topics_in_status("running")) {
    const std::int64_t job_id = id_of(topic, "job_id");
    if (auto runtime = state_.jobs->get(job_id); runtime && !runtime->done()) continue;
    const auto job = state_.db.get_job(job_id);
    const std::string status = job ? text_of(*job, "status") : "failed";
    const auto log = files::read_text(state_.jobs->log_path(job_id)).value_or("");
    const JobLogSummary summary = summarize_job_log(log);
    const std::int64_t retries = id_of(topic, "retries") + summary.retries;
    const double finished = job && (*job)["finished_at"].is_number()
                                ? (*job)["finished_at"].get<double>()
                                : time_util::now_seconds();
    db::Columns columns{{"retries", retries}, {"finished_at", finished}};
    if (status == "succeeded") {
      columns.emplace_back("status", std::string("done"));
    } else if (status == "cancelled") {
      columns.emplace_back("status", std::string("cancelled"));
    } else if (job && (*job)["return_code"] == -1) {
      // Marked failed at start-up: the workbench that ran it is gone, and with it the pipeline
      // (orphans are ended at start-up). Starting it again could pay for its work twice.
      columns.emplace_back("status", std::string("failed"));
      columns.emplace_back("error", std::string("工作台在制作途中退出，这个主题没有做完"));
      columns.emplace_back(
          "hint",
          std::string("打开日志看做到了哪一步，再单独重新制作；已完成的产物会被保留并跳过"));
    } else {
      // Another production of this batch holds the image slots, which refuse at once instead of
      // waiting: the topic waits its turn again rather than failing for its neighbour. What it
      // made before the refusal is on disk and is skipped when it runs again.
      const auto still_running = store_.topics_in_status("running");
      const bool neighbour_holds_slots =
          summary.error.find(kImageSlotsBusy) != std::string::npos &&
          std::any_of(still_running.begin(), still_running.end(), [&](const Json& other) {
            return id_of(other) != id_of(topic) &&
                   id_of(other, "batch_id") == id_of(topic, "batch_id");
          });
      if (neighbour_holds_slots) {
        store_.update_topic(id_of(topic), {{"status", std::string("queued")},
                                           {"retries", retries},
                                           {"started_at", nullptr},
                                           {"job_id", nullptr}});
        // Started again at once it would only find the slots taken again.
        held_for_slots_.insert(id_of(topic));
        any = true;
        continue;
      }
      columns.emplace_back("status", std::string("failed"));
      columns.emplace_back("error", summary.error.empty() ? std::string("制作失败，详情见日志")
                                                          : summary.error);
      columns.emplace_back("hint", summary.hint.empty()
                                       ? std::string("打开这个主题的日志查看详情，处理后重新制作")
                                       : summary.hint);
    }
    store_.update_topic(id_of(topic), columns);
    // A neighbour ended: whatever slots it held are free again.
    held_for_slots_.clear();
    any = true;
  }
  return any;
}

namespace {

Plan plan_topic(AppState& state, db::BatchStore& store, std::int64_t project_id,
                const std::string& choice, std::int64_t batch_id) {
  Plan plan;
  plan.project = state.db.get_project(project_id);
  if (!plan.project) {
    plan.skip_reason = "主题不存在或已移入回收站";
    return plan;
  }
  if (auto other = store.open_batch_of_project(project_id, batch_id)) {
    plan.skip_reason = "已在批量任务 #" + std::to_string(*other) + " 中排队或制作";
    return plan;
  }
  const std::string channel_key = text_of(*plan.project, "template");
  const auto table = templates::current_table();
  const auto* channel = table ? table->find(channel_key) : nullptr;
  if (!channel) {
    plan.skip_reason = "所属频道「" + channel_key + "」已不存在";
    return plan;
  }
  if (choice == "video" && channel->is_article()) {
    plan.skip_reason = "图文频道没有视频可做";
    return plan;
  }
  if (choice == "article" && !channel->is_article()) {
    plan.skip_reason = "视频频道不能只做图文，请选择「完整制作」";
    return plan;
  }
  const fs::path root =
      state.paths.products_dir / channel_key / text_of(*plan.project, "topic_name");
  std::error_code ec;
  if (fs::is_regular_file(root / "content.md", ec)) {
    plan.steps = {"full"};
  } else if (storage::material_file(root)) {
    plan.steps = with_script_first(channel->is_article());
  } else {
    plan.skip_reason = "没有文案也没有素材，无法制作";
    return plan;
  }
  if (state.db.has_active_job(project_id)) plan.skip_reason = "这个主题已有制作任务在运行";
  return plan;
}

} // namespace

bool BatchRunner::start_topics() {
  auto batch = store_.running_batch();
  bool any = false;
  if (!batch) {
    batch = store_.promote_next_batch();
    if (!batch) return false;
    any = true;
  }
  try {
    // A products folder being moved takes no new productions; the batch waits for the restart.
    state_.migration.guard_not_migrating();
  } catch (const std::exception&) {
    return any;
  }
  const int limit = std::max(1, config::settings()->BATCH_CONCURRENCY);
  const std::int64_t batch_id = id_of(*batch);
  const std::string choice = text_of(*batch, "steps");
  int running = 0;
  bool waiting = false;
  for (const auto& topic : (*batch)["topics"])
    if (text_of(topic, "status") == "running") ++running;
  if (!held_for_slots_.empty()) {
    // The pipeline starts the video (or lays out the article) only once every picture of its
    // run is made, so from that line on a neighbour holds no image slot any more: the topics it
    // squeezed out may try again while it encodes.
    const bool neighbour_drawing =
        std::any_of((*batch)["topics"].begin(), (*batch)["topics"].end(), [&](const Json& t) {
          if (text_of(t, "status") != "running") return false;
          const auto log = files::read_text(state_.jobs->log_path(id_of(t, "job_id"))).value_or("");
          return log.find("[video] 阶段开始") == std::string::npos &&
                 log.find("[article] 阶段开始") == std::string::npos;
        });
    if (!neighbour_drawing) held_for_slots_.clear();
  }
  for (const auto& topic : (*batch)["topics"]) {
    if (text_of(topic, "status") != "queued" || held_for_slots_.count(id_of(topic))) continue;
    if (running >= limit) {
      waiting = true;
      break;
    }
    const Plan plan = plan_topic(state_, store_, id_of(topic, "project_id"), choice, batch_id);
    const double now = time_util::now_seconds();
    any = true;
    if (!plan.skip_reason.empty()) {
      store_.update_topic(
          id_of(topic),
          {{"status", std::string("skipped")}, {"reason", plan.skip_reason}, {"finished_at", now}});
      continue;
    }
    JobRequest request;
    request.steps = plan.steps;
    std::optional<Json> job;
    try {
      job = state_.jobs->start(*plan.project, request);
    } catch (const std::exception& e) {
      store_.update_topic(id_of(topic), {{"status", std::string("failed")},
                                         {"error", std::string("无法开始制作：") + e.what()},
                                         {"hint", std::string("稍后单独重新制作这个主题")},
                                         {"started_at", now},
                                         {"finished_at", now}});
      continue;
    }
    if (!job) {
      // Started by hand between the check and now.
      store_.update_topic(id_of(topic), {{"status", std::string("skipped")},
                                         {"reason", std::string("这个主题已有制作任务在运行")},
                                         {"finished_at", now}});
      continue;
    }
    store_.update_topic(id_of(topic), {{"status", std::string("running")},
                                       {"steps", text::join(plan.steps, " ")},
                                       {"reason", nullptr},
                                       {"job_id", id_of(*job)},
                                       {"started_at", now}});
    ++running;
  }
  if (running == 0 && !waiting) {
    // Nothing runs and nothing waits: unless a topic was started just now, the batch is done.
    const auto fresh = store_.get_batch(batch_id);
    const bool open = fresh && std::any_of((*fresh)["topics"].begin(), (*fresh)["topics"].end(),
                                           [](const Json& t) {
                                             const std::string s = text_of(t, "status");
                                             return s == "queued" || s == "running";
                                           });
    if (!open) {
      store_.update_batch(batch_id, {{"status", std::string("finished")},
                                     {"finished_at", time_util::now_seconds()}});
      any = true;
    }
  }
  return any;
}

Json BatchRunner::create(const std::vector<std::int64_t>& project_ids, const std::string& steps) {
  if (std::find(std::begin(BATCH_STEP_CHOICES), std::end(BATCH_STEP_CHOICES), steps) ==
      std::end(BATCH_STEP_CHOICES))
    throw Error(ErrorKind::invalid, "steps 只能是 full（完整制作）、video 或 article");
  if (project_ids.empty()) throw Error(ErrorKind::invalid, "请至少选择一个主题");
  if (project_ids.size() > kMaxTopics)
    throw Error(ErrorKind::invalid, "一批最多 " + std::to_string(kMaxTopics) + " 个主题");
  std::int64_t batch_id = 0;
  {
    std::lock_guard round(pump_mutex_);
    std::vector<db::NewBatchTopic> topics;
    std::set<std::int64_t> seen;
    for (const std::int64_t project_id : project_ids) {
      db::NewBatchTopic topic;
      topic.project_id = project_id;
      const Plan plan = plan_topic(state_, store_, project_id, steps, 0);
      if (plan.project) {
        topic.topic_name = text_of(*plan.project, "topic_name");
        topic.template_key = text_of(*plan.project, "template");
      }
      if (!seen.insert(project_id).second) {
        topic.status = "skipped";
        topic.reason = "同一主题在这一批里出现了两次，只做第一次";
      } else if (!plan.skip_reason.empty()) {
        topic.status = "skipped";
        topic.reason = plan.skip_reason;
      }
      topics.push_back(std::move(topic));
    }
    batch_id = id_of(store_.create_batch(steps, topics));
  }
  changed();
  // The answer already shows the first topics under way.
  pump();
  return *get(batch_id);
}

std::optional<Json> BatchRunner::get(std::int64_t batch_id) {
  auto batch = store_.get_batch(batch_id);
  if (!batch) return std::nullopt;
  return view(*batch);
}

Json BatchRunner::list() {
  Json out = Json::array();
  for (const auto& batch : store_.list_batches())
    out.push_back(view(batch));
  return out;
}

std::optional<Json> BatchRunner::stop(std::int64_t batch_id, bool cancel_rest) {
  std::vector<std::int64_t> jobs;
  {
    std::lock_guard round(pump_mutex_);
    auto batch = store_.get_batch(batch_id);
    if (!batch) return std::nullopt;
    if (is_ended(text_of(*batch, "status")))
      throw Error(ErrorKind::conflict, "这批任务已经结束，无需停止");
    if (cancel_rest) {
      store_.cancel_queued_topics(batch_id);
      store_.update_batch(batch_id, {{"status", std::string("cancelled")},
                                     {"finished_at", time_util::now_seconds()}});
    } else {
      store_.update_batch(batch_id, {{"status", std::string("paused")}});
    }
    // The productions under way are stopped either way and end "cancelled": the user stopped
    // them, and a resumed batch goes on with the topics that never began.
    for (const auto& topic : (*batch)["topics"])
      if (text_of(topic, "status") == "running") jobs.push_back(id_of(topic, "job_id"));
  }
  changed();
  for (const std::int64_t job_id : jobs)
    state_.jobs->cancel(job_id);
  pump();
  return get(batch_id);
}

std::optional<Json> BatchRunner::resume(std::int64_t batch_id) {
  {
    std::lock_guard round(pump_mutex_);
    auto batch = store_.get_batch(batch_id);
    if (!batch) return std::nullopt;
    if (text_of(*batch, "status") != "paused")
      throw Error(ErrorKind::conflict, "只有暂停的批量任务可以继续");
    // In line again behind whatever runs or waits now, like a batch made at this moment.
    store_.update_batch(
        batch_id, {{"status", std::string("queued")}, {"queued_at", time_util::now_seconds()}});
  }
  changed();
  pump();
  return get(batch_id);
}

std::optional<Json> BatchRunner::dismiss(std::int64_t batch_id) {
  {
    std::lock_guard round(pump_mutex_);
    auto batch = store_.get_batch(batch_id);
    if (!batch) return std::nullopt;
    if (!is_ended(text_of(*batch, "status")))
      throw Error(ErrorKind::conflict, "这批任务还没有结束，结束后才能关闭摘要");
    if (!(*batch)["dismissed_at"].is_number())
      store_.update_batch(batch_id, {{"dismissed_at", time_util::now_seconds()}});
  }
  changed();
  return get(batch_id);
}

Json BatchRunner::view(const Json& batch) const {
  Json out = batch;
  out["dismissed"] = batch["dismissed_at"].is_number();
  Json counts = Json::object();
  for (const char* status : {"queued", "running", "done", "failed", "skipped", "cancelled"})
    counts[status] = 0;
  for (auto& topic : out["topics"]) {
    counts[text_of(topic, "status")] = counts.value(text_of(topic, "status"), 0) + 1;
    const bool timed = topic["started_at"].is_number() && topic["finished_at"].is_number();
    topic["seconds"] =
        timed ? Json(topic["finished_at"].get<double>() - topic["started_at"].get<double>())
              : Json(nullptr);
  }
  out["counts"] = counts;
  out["concurrency"] = std::max(1, config::settings()->BATCH_CONCURRENCY);
  return out;
}

} // namespace tellvane::workbench
