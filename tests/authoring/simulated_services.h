#pragma once

// The simulator a suite of authoring tests talks to: started once per suite and cleared before
// each test (recorded requests, faults, scripted chat replies, search answers and pages), with
// the control calls the tests arrange it by.

#include "common/cloudsim.h"
#include "storage/config.h"
#include "support/http_client.h"
#include "support/json.h"

#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

namespace tellvane::testing {

class SimulatedServices : public ::testing::Test {
protected:
  static void SetUpTestSuite() { sim_ = new CloudSim(); }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }
  void SetUp() override {
    sim_->reset();
    control("DELETE", "/_sim/chat/script");
    control("DELETE", "/_sim/search");
  }

  static void control(const std::string& method, const std::string& path,
                      const Json& body = nullptr) {
    http::Request request;
    request.method = method;
    request.url = sim_->base_url() + path;
    if (!body.is_null()) request.body = body.dump();
    const auto response = http::perform(request);
    ASSERT_EQ(response.status, 200) << path << ": " << response.body;
  }
  // The chat model's next replies, in order.
  static void chat_replies(const Json& replies) {
    control("POST", "/_sim/chat/script", Json{{"replies", replies}});
  }
  static void search_results(const std::string& service, const Json& list) {
    control("POST", "/_sim/search/results", Json{{"service", service}, {"results", list}});
  }
  static void page(const std::string& path, const std::string& html, int status = 200) {
    control("POST", "/_sim/search/pages", Json{{"path", path}, {"html", html}, {"status", status}});
  }
  static std::string url(const std::string& path) { return sim_->base_url() + path; }
  static std::vector<Json> chat_requests() { return sim_->requests_of("chat"); }

  static inline CloudSim* sim_ = nullptr;
};

// Every setting cleared for one test and re-read after it, so a test sees only what it sets.
struct IsolatedSettings {
  IsolatedSettings() { clear(); }
  void clear() {
    for (auto key : config::SETTINGS_KEYS)
      env.set(std::string(key), std::nullopt);
  }
  // Settings for this test, applied the way the workbench applies a change.
  void apply(const std::vector<std::pair<std::string, std::string>>& values) {
    for (const auto& [name, value] : values)
      env.set(name, value);
    config::reload_runtime_config();
  }

  // Declared before env, so that it runs after the variables are restored.
  struct ReloadAfterRestore {
    ~ReloadAfterRestore() { config::reload_runtime_config(); }
  } reload;
  ScopedEnv env;
};

} // namespace tellvane::testing
