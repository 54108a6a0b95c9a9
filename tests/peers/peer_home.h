#pragma once

// A user home of its own for one peer test: one channel, no settings but the ones the test
// gives, loaded the way the program loads them. The environment is restored afterwards.

#include "common/cloudsim.h"
#include "common/temp_dir.h"
#include "storage/config.h"
#include "storage/endpoints.h"

#include <string>
#include <utility>
#include <vector>

namespace tellvane::testing::peers {

inline constexpr const char* PEER_CHANNEL = "频道甲";

class PeerHome {
public:
  explicit PeerHome(const std::vector<std::pair<std::string, std::string>>& settings) {
    for (auto key : config::SETTINGS_KEYS)
      env_.set(std::string(key), std::nullopt);
    for (const auto& endpoint : endpoints::all())
      env_.set(std::string(endpoint.name), std::nullopt);
    make_channel(home_.path() / "模板文件", PEER_CHANNEL);
    env_.set("VIDEO_MAKER_HOME", home_.path().string());
    env_.set("DEFAULT_TEMPLATE", PEER_CHANNEL);
    for (const auto& [name, value] : settings)
      env_.set(name, value);
    config::load();
  }

  const std::filesystem::path& path() const { return home_.path(); }

private:
  TempDir home_;
  ScopedEnv env_;
};

} // namespace tellvane::testing::peers
