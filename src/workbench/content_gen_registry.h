#pragma once

// The script generations running in this process, at most one per project. Requests other than
// the one that started a generation look here to see whether it still runs and to stop it.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace tellvane::workbench {

struct ContentGenRuntime {
  ContentGenRuntime(std::int64_t project_id, std::string topic_name, std::string template_key,
                    double started_at)
      : project_id(project_id), topic_name(std::move(topic_name)),
        template_key(std::move(template_key)), started_at(started_at) {}

  const std::int64_t project_id;
  const std::string topic_name;
  const std::string template_key;
  const double started_at;
  std::atomic<bool> cancel_requested{false};
};

class ContentGenRegistry {
public:
  // The new runtime, started now; nothing when the project already has one.
  std::shared_ptr<ContentGenRuntime> register_generation(std::int64_t project_id,
                                                         const std::string& topic_name,
                                                         const std::string& template_key);
  void unregister(std::int64_t project_id);
  std::shared_ptr<ContentGenRuntime> get(std::int64_t project_id) const;
  bool is_generating(std::int64_t project_id) const;
  bool is_cancelling(std::int64_t project_id) const;

private:
  mutable std::mutex mutex_;
  std::map<std::int64_t, std::shared_ptr<ContentGenRuntime>> running_;
};

} // namespace tellvane::workbench
