#include "workbench/jobs/content_gen_registry.h"

#include "storage/project_file.h"
#include "support/logging.h"
#include "support/text.h"
#include "support/time_util.h"

#include <algorithm>
#include <cmath>

namespace tellvane::workbench {

namespace {

std::string clean_stage(std::string_view key) {
  std::string stage = text::ascii_lower(text::strip(key));
  if (stage == "think" || stage == "write" || stage == "review" || stage == "search") return stage;
  return "think";
}

Json timed_stage(const std::string& key, double started_at, double now) {
  const double ms = std::max(0.0, std::round((now - started_at) * 1000.0));
  return Json{{"key", key}, {"duration_ms", static_cast<std::int64_t>(ms)}};
}

} // namespace

ContentGenRuntime::ContentGenRuntime(std::int64_t project_id, std::string topic_name,
                                     std::string template_key, std::filesystem::path topic_root,
                                     double started_at)
    : project_id(project_id), topic_name(std::move(topic_name)),
      template_key(std::move(template_key)), topic_root(std::move(topic_root)),
      started_at(started_at), stage_started_at_(started_at) {}

void ContentGenRuntime::set_stage(std::string_view key) {
  const std::string stage = clean_stage(key);
  const double now = time_util::now_seconds();
  Json stages;
  {
    std::lock_guard lock(mutex_);
    if (stage == stage_) return;
    completed_stages_.push_back(timed_stage(stage_, stage_started_at_, now));
    stage_ = stage;
    stage_started_at_ = now;
    stages = completed_stages_;
  }
  // Only the generation thread moves the stage, so these writes cannot overtake each other.
  // The record is for a later reload; a full disk must not end the generation itself.
  try {
    storage::write_content_generate_progress(topic_root, topic_name, template_key, started_at,
                                             stage, now, stages);
  } catch (const std::exception& e) {
    logging::get("video_maker.web")->warn("cannot record the generation stage: {}", e.what());
  }
}

void ContentGenRuntime::add_search_notice(const Json& notice) {
  if (!notice.is_object()) return;
  const auto same = [&notice](const Json& held) {
    for (const char* key : {"tool", "target", "detail"})
      if (held.value(key, Json()) != notice.value(key, Json())) return false;
    return true;
  };
  std::lock_guard lock(mutex_);
  if (search_notices_.size() >= MAX_SEARCH_NOTICES) return;
  if (std::any_of(search_notices_.begin(), search_notices_.end(), same)) return;
  search_notices_.push_back(notice);
}

Json ContentGenRuntime::stage_payload() const {
  std::lock_guard lock(mutex_);
  return Json{
      {"stage", stage_}, {"stage_started_at", stage_started_at_}, {"stages", completed_stages_}};
}

Json ContentGenRuntime::search_notices() const {
  std::lock_guard lock(mutex_);
  return search_notices_;
}

Json ContentGenRuntime::final_stages(double now) const {
  std::lock_guard lock(mutex_);
  Json stages = completed_stages_;
  stages.push_back(timed_stage(stage_, stage_started_at_, now));
  return stages;
}

std::shared_ptr<ContentGenRuntime>
ContentGenRegistry::register_generation(std::int64_t project_id, const std::string& topic_name,
                                        const std::string& template_key,
                                        const std::filesystem::path& topic_root) {
  std::lock_guard lock(mutex_);
  if (running_.count(project_id)) return nullptr;
  auto runtime = std::make_shared<ContentGenRuntime>(project_id, topic_name, template_key,
                                                     topic_root, time_util::now_seconds());
  running_.emplace(project_id, runtime);
  return runtime;
}

void ContentGenRegistry::unregister(std::int64_t project_id) {
  std::lock_guard lock(mutex_);
  running_.erase(project_id);
}

std::shared_ptr<ContentGenRuntime> ContentGenRegistry::get(std::int64_t project_id) const {
  std::lock_guard lock(mutex_);
  auto it = running_.find(project_id);
  return it == running_.end() ? nullptr : it->second;
}

bool ContentGenRegistry::is_generating(std::int64_t project_id) const {
  return get(project_id) != nullptr;
}

bool ContentGenRegistry::any_running() const {
  std::lock_guard lock(mutex_);
  return !running_.empty();
}

} // namespace tellvane::workbench
