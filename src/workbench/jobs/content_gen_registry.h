#pragma once

// The script generations running in this process, at most one per project. Requests other than
// the one that started a generation look here to see how far it got and to stop it.

#include "support/json.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace tellvane::workbench {

inline constexpr std::size_t MAX_SEARCH_NOTICES = 20;

// One running generation. The generation thread moves the stage and adds notices; status
// requests on other threads read copies, so every member that changes is behind the lock.
class ContentGenRuntime {
public:
  ContentGenRuntime(std::int64_t project_id, std::string topic_name, std::string template_key,
                    std::filesystem::path topic_root, double started_at);

  const std::int64_t project_id;
  const std::string topic_name;
  const std::string template_key;
  const std::filesystem::path topic_root;
  const double started_at;
  std::atomic<bool> cancel_requested{false};

  // Ends the current stage and starts `key` ("think" for anything but the four stage keys);
  // the same stage again changes nothing. The progress goes to the project manifest too.
  void set_stage(std::string_view key);
  // Keeps a notice object unless 20 are held or an equal one (tool, target, detail) is.
  void add_search_notice(const Json& notice);

  // {"stage", "stage_started_at", "stages"}: where the generation is now.
  Json stage_payload() const;
  Json search_notices() const;
  // The completed stages followed by the current one, timed up to `now`: the whole generation.
  Json final_stages(double now) const;

private:
  mutable std::mutex mutex_;
  std::string stage_ = "think";
  double stage_started_at_;
  Json completed_stages_ = Json::array();
  Json search_notices_ = Json::array();
};

class ContentGenRegistry {
public:
  // The new runtime, started now; nothing when the project already has one.
  std::shared_ptr<ContentGenRuntime> register_generation(std::int64_t project_id,
                                                         const std::string& topic_name,
                                                         const std::string& template_key,
                                                         const std::filesystem::path& topic_root);
  void unregister(std::int64_t project_id);
  std::shared_ptr<ContentGenRuntime> get(std::int64_t project_id) const;
  bool is_generating(std::int64_t project_id) const;
  bool any_running() const;

private:
  mutable std::mutex mutex_;
  std::map<std::int64_t, std::shared_ptr<ContentGenRuntime>> running_;
};

} // namespace tellvane::workbench
