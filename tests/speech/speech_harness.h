#pragma once

// Shared by the speech tests: a loaded configuration in a throw-away user home.

#include "common/cloudsim.h"
#include "common/temp_dir.h"
#include "storage/config.h"
#include "support/environment.h"
#include "support/http_client.h"
#include "support/json.h"
#include "support/process.h"
#include "support/text.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tellvane::testing {

inline constexpr const char* kTestAppId = "tellvane-test-app";
inline constexpr const char* kTestAccessKey = "tellvane-test-access-key";

// Loads the configuration once per test program from a fresh user home that has one channel
// and the speech keys in its environment.
inline void load_test_config() {
  static std::unique_ptr<TempDir> home;
  if (home) return;
  home = std::make_unique<TempDir>();
  make_channel(home->path() / "模板文件", "测试频道");
  environment::set("VIDEO_MAKER_HOME", home->path().string());
  environment::set("VOLC_TTS_APP_KEY", kTestAppId);
  environment::set("VOLC_TTS_ACCESS_KEY", kTestAccessKey);
  environment::set("DEFAULT_TEMPLATE", "测试频道");
  for (const char* name :
       {"VOLC_TTS_SPEAKER_1", "VOLC_TTS_SPEAKER_2", "VOLC_TTS_RANDOM_ORDER", "VOLC_TTS_ACTION"})
    environment::unset(name);
  config::load();
}

// One simulator per suite of speech tests, cleared before each test, with its addresses and the
// speech keys in this test's environment.
class SimulatedSpeech : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    load_test_config();
    sim_ = new CloudSim();
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }
  void SetUp() override {
    sim_->reset();
    sim_->export_variables(env_);
  }

  // The recorded connections to `service` once the simulator has finished with each of them:
  // a client that gives up first can be back before the simulator has noted how the call ended.
  static std::vector<Json> settled_requests_of(const std::string& service) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (true) {
      auto records = sim_->requests_of(service);
      const bool settled = std::all_of(records.begin(), records.end(),
                                       [](const Json& r) { return r.contains("ended_at"); });
      if (settled || std::chrono::steady_clock::now() > deadline) return records;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  static inline CloudSim* sim_ = nullptr;
  ScopedEnv env_;
};

} // namespace tellvane::testing
