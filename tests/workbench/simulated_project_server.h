#pragma once

// A workbench whose outside services are the cloud simulator: one simulator per suite, cleared
// before each test (recorded requests, faults, scripted chat replies), every setting cleared and
// then pointed at it, with a chat key the simulator accepts.

#include "common/cloudsim.h"
#include "storage/config.h"
#include "workbench/project_server.h"

#include <string>
#include <vector>

namespace tellvane::testing {

class SimulatedProjectServer : public ProjectServer {
protected:
  static void SetUpTestSuite() { sim_ = new CloudSim(); }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }

  void SetUp() override {
    sim_->reset();
    control("DELETE", "/_sim/chat/script");
    for (auto key : config::SETTINGS_KEYS)
      env_.set(std::string(key), std::nullopt);
    sim_->export_variables(env_);
    env_.set("DEEPSEEK_API_KEY", "sk-sim");
    env_.set("VIDEO_MAKER_HOME", home_.path().string());
    ProjectServer::SetUp();
    config::load();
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
  // The chat model's next replies, in order: {"content": text} or {"status": code}.
  static void chat_replies(const Json& replies) {
    control("POST", "/_sim/chat/script", Json{{"replies", replies}});
  }
  // The user messages the chat model received, oldest first.
  static std::vector<std::string> chat_user_messages() {
    std::vector<std::string> out;
    for (const auto& request : sim_->requests_of("chat"))
      for (const auto& message : request["body"]["messages"])
        if (message["role"] == "user") out.push_back(message["content"].get<std::string>());
    return out;
  }

  static inline CloudSim* sim_ = nullptr;
  // Declared before env_, so that the settings are re-read after the variables are restored.
  struct ReloadAfterRestore {
    ~ReloadAfterRestore() { config::reload_runtime_config(); }
  } reload_;
  ScopedEnv env_;
};

} // namespace tellvane::testing
