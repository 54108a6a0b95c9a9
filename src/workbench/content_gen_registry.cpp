#include "workbench/content_gen_registry.h"

#include "support/time_util.h"

namespace tellvane::workbench {

std::shared_ptr<ContentGenRuntime>
ContentGenRegistry::register_generation(std::int64_t project_id, const std::string& topic_name,
                                        const std::string& template_key) {
  std::lock_guard lock(mutex_);
  if (running_.count(project_id)) return nullptr;
  auto runtime = std::make_shared<ContentGenRuntime>(project_id, topic_name, template_key,
                                                     time_util::now_seconds());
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

bool ContentGenRegistry::is_cancelling(std::int64_t project_id) const {
  auto runtime = get(project_id);
  return runtime && runtime->cancel_requested;
}

} // namespace tellvane::workbench
