// "测试连接" over real HTTP against the simulator: each service's check answers ok for a key the
// service takes and the service's reason otherwise (wrong key, spent balance, nothing typed),
// values typed in the form win over saved ones unless they are the saved key's masked form, keys
// never come back, and groups without a check are unknown.

#include "storage/config.h"
#include "support/environment.h"
#include "support/text.h"
#include "workbench/simulated_project_server.h"

#include <optional>

namespace tellvane::workbench {
namespace {

class SettingsChecks : public testing::SimulatedProjectServer {
protected:
  void SetUp() override {
    SimulatedProjectServer::SetUp();
    env_.set("APIYI_API_KEY", "sk-apiyi-saved-1111");
    env_.set("SSY_API_KEY", "ssy-saved-2222");
    env_.set("TAVILY_API_KEY", "tvly-saved-3333");
    env_.set("DOUBAO_SEARCH_API_KEY", "doubao-saved-4444");
  }
  http::Response check(const std::string& group, const Json& typed = nullptr) {
    return call("POST", "/api/settings/tests/" + group,
                typed.is_null() ? "" : json_file::dump(Json{{"values", typed}}, -1));
  }
};

TEST_F(SettingsChecks, ListsTheGroupsWithACheckInTheOrderOfThePage) {
  const auto response = call("GET", "/api/settings/tests");
  ASSERT_EQ(response.status, 200) << response.body;
  std::vector<std::string> groups;
  for (const auto& entry : json_of(response)) {
    groups.push_back(entry["group"].get<std::string>());
    EXPECT_TRUE(entry["cost"].is_string()) << entry;
  }
  EXPECT_EQ(groups,
            (std::vector<std::string>{"deepseek", "doubao_search", "tavily_search", "ark_image",
                                      "apiyi_image", "ssy_image", "volc_tts"}));
}

TEST_F(SettingsChecks, EachServiceAnswersWithItsOwnReason) {
  struct Case {
    const char* name;
    const char* group;
    Json fault;                       // arranged at the simulator, or null
    std::optional<std::string> saved; // {key, value} replaced in the environment, or kept
    const char* key;
    bool ok;
    const char* says;
  } cases[] = {
      {"deepseek_good_key", "deepseek", nullptr, std::nullopt, "DEEPSEEK_API_KEY", true,
       "可用（余额 110.00 CNY）"},
      {"deepseek_wrong_key", "deepseek",
       Json{{"service", "chat_balance"}, {"kind", "key_rejected"}}, std::nullopt,
       "DEEPSEEK_API_KEY", false, "DeepSeek API Key 无效或没有权限（HTTP 401）"},
      {"deepseek_no_balance", "deepseek", Json{{"service", "chat_balance"}, {"kind", "no_balance"}},
       std::nullopt, "DEEPSEEK_API_KEY", false, "DeepSeek 账户余额不足"},
      {"deepseek_unreachable", "deepseek", Json{{"service", "chat_balance"}, {"kind", "drop"}},
       std::nullopt, "DEEPSEEK_API_KEY", false, "连接 DeepSeek 失败"},
      {"deepseek_missing_key", "deepseek", nullptr, "", "DEEPSEEK_API_KEY", false,
       "未填写 DEEPSEEK_API_KEY"},
      {"doubao_good_key", "doubao_search", nullptr, std::nullopt, "DOUBAO_SEARCH_API_KEY", true,
       "可用"},
      {"doubao_wrong_key", "doubao_search",
       Json{{"service", "doubao_search"}, {"kind", "key_rejected"}}, std::nullopt,
       "DOUBAO_SEARCH_API_KEY", false, "豆包搜索失败：HTTP 401；InvalidAuthorization"},
      {"doubao_missing_key", "doubao_search", nullptr, "", "DOUBAO_SEARCH_API_KEY", false,
       "未填写 DOUBAO_SEARCH_API_KEY"},
      {"tavily_good_key", "tavily_search", nullptr, std::nullopt, "TAVILY_API_KEY", true, "可用"},
      // The service's keys start with "tvly-".
      {"tavily_wrong_key", "tavily_search", nullptr, "sk-not-a-tavily-key", "TAVILY_API_KEY", false,
       "Tavily 检索失败：HTTP 401"},
      {"tavily_no_credits", "tavily_search", Json{{"service", "tavily"}, {"kind", "no_balance"}},
       std::nullopt, "TAVILY_API_KEY", false, "HTTP 432"},
      {"tavily_missing_key", "tavily_search", nullptr, "", "TAVILY_API_KEY", false,
       "未填写 TAVILY_API_KEY"},
      {"apiyi_good_key", "apiyi_image", nullptr, std::nullopt, "APIYI_API_KEY", true, "可用"},
      {"apiyi_wrong_key", "apiyi_image",
       Json{{"service", "apiyi_models"}, {"kind", "key_rejected"}}, std::nullopt, "APIYI_API_KEY",
       false, "API易鉴权失败（401）"},
      {"apiyi_missing_key", "apiyi_image", nullptr, "", "APIYI_API_KEY", false,
       "未填写 APIYI_API_KEY"},
      {"ssy_good_key", "ssy_image", nullptr, std::nullopt, "SSY_API_KEY", true, "可用"},
      {"ssy_wrong_key", "ssy_image", Json{{"service", "ssy_models"}, {"kind", "key_rejected"}},
       std::nullopt, "SSY_API_KEY", false, "胜算云鉴权失败（401）"},
      {"ssy_missing_key", "ssy_image", nullptr, "   ", "SSY_API_KEY", false, "未填写 SSY_API_KEY"},
      {"ark_good_key", "ark_image", nullptr, "ark-saved-5555", "ARK_API_KEY", true, "可用"},
      {"ark_refused", "ark_image",
       Json{{"service", "ark_images"}, {"kind", "image_error"}, {"message", "账户欠费"}},
       "ark-saved-5555", "ARK_API_KEY", false, "账户欠费"},
      {"ark_missing_key", "ark_image", nullptr, "", "ARK_API_KEY", false, "未填写 ARK_API_KEY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_->reset();
    testing::ScopedEnv env;
    if (c.saved) env.set(c.key, *c.saved);
    if (!c.fault.is_null()) sim_->add_fault(c.fault);
    const std::string saved_key = environment::get(c.key).value_or("");
    const auto response = check(c.group);
    ASSERT_EQ(response.status, 200) << response.body;
    const Json body = json_of(response);
    EXPECT_EQ(body["ok"], c.ok) << response.body;
    EXPECT_NE(body["message"].get<std::string>().find(c.says), std::string::npos) << response.body;
    if (!text::is_blank(saved_key)) {
      EXPECT_EQ(response.body.find(saved_key), std::string::npos) << response.body;
    }
  }
}

// The cost the list announces holds only while the check asks for a single result.
TEST_F(SettingsChecks, TheSearchChecksAskForOneResult) {
  struct Case {
    const char* group;
    const char* service;
    const char* count_field;
  } cases[] = {{"tavily_search", "tavily", "max_results"},
               {"doubao_search", "doubao_search", "Count"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.group);
    sim_->reset();
    const auto response = check(c.group);
    ASSERT_EQ(response.status, 200) << response.body;
    EXPECT_EQ(json_of(response)["ok"], true) << response.body;
    const auto requests = sim_->requests_of(c.service);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["body"][c.count_field], 1) << requests[0];
  }
}

TEST_F(SettingsChecks, TypedValuesWinUnlessTheyAreTheSavedKeysMaskedForm) {
  struct Case {
    const char* name;
    const char* group;
    const char* service;  // the simulator's name for the check's endpoint
    const char* rejected; // the key the service refuses
    Json typed;
    bool ok;
  } cases[] = {
      // The saved key is wrong; the one typed is right.
      {"typed_right_key", "deepseek", "chat_balance", "sk-sim",
       Json{{"DEEPSEEK_API_KEY", " sk-typed-right "}}, true},
      // The saved key is right; the one typed is wrong.
      {"typed_wrong_key", "apiyi_image", "apiyi_models", "sk-typed-wrong",
       Json{{"APIYI_API_KEY", "sk-typed-wrong"}}, false},
      // The form sends the saved key back as the page shows it, or blank: the saved one counts.
      {"masked_form", "ssy_image", "ssy_models", "...2222", Json{{"SSY_API_KEY", "...2222"}}, true},
      {"blank", "deepseek", "chat_balance", "", Json{{"DEEPSEEK_API_KEY", ""}}, true},
      // A value the form leaves null is not typed either.
      {"null_value", "apiyi_image", "apiyi_models", "", Json{{"APIYI_API_KEY", nullptr}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_->reset();
    sim_->add_fault(Json{{"service", c.service}, {"kind", "key_rejected"}, {"key", c.rejected}});
    const auto response = check(c.group, c.typed);
    ASSERT_EQ(response.status, 200) << response.body;
    EXPECT_EQ(json_of(response)["ok"], c.ok) << response.body;
    for (const auto& [key, value] : c.typed.items())
      if (value.is_string() && value.get<std::string>().size() > 8) {
        EXPECT_EQ(response.body.find(text::strip(value.get<std::string>())), std::string::npos)
            << key << ": " << response.body;
      }
    const auto requests = sim_->requests_of(c.service);
    ASSERT_EQ(requests.size(), 1u);
  }
}

// The speech client reads its keys from the settings: the check speaks with the saved keys and
// asks for a save when others were typed.
TEST_F(SettingsChecks, SpeechIsTriedWithTheSavedKeysByOneShortSample) {
  struct Case {
    const char* name;
    const char* app_key; // saved
    Json typed;
    bool ok;
    const char* says;
    std::size_t spoken; // samples the simulator was asked for
  } cases[] = {
      {"saved_keys", "tts-app-saved", nullptr, true, "可用", 1},
      {"typed_other_keys", "tts-app-saved", Json{{"VOLC_TTS_APP_KEY", "tts-app-new"}}, false,
       "请先点「保存设置」", 0},
      {"masked_saved_key", "tts-app-saved", Json{{"VOLC_TTS_APP_KEY", "...aved"}}, true, "可用", 1},
      {"no_app_key", "", nullptr, false, "未填写 VOLC_TTS_APP_KEY", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_->reset();
    testing::ScopedEnv env;
    env.set("VOLC_TTS_APP_KEY", c.app_key);
    env.set("VOLC_TTS_ACCESS_KEY", "tts-access-saved");
    config::reload_runtime_config();
    const auto response = check("volc_tts", c.typed);
    ASSERT_EQ(response.status, 200) << response.body;
    const Json body = json_of(response);
    EXPECT_EQ(body["ok"], c.ok) << response.body;
    EXPECT_NE(body["message"].get<std::string>().find(c.says), std::string::npos) << response.body;
    EXPECT_EQ(response.body.find("tts-access-saved"), std::string::npos) << response.body;
    EXPECT_EQ(sim_->requests_of("podcast").size() + sim_->requests_of("seedtts").size(), c.spoken);
  }
  config::reload_runtime_config();
}

TEST_F(SettingsChecks, UnknownGroupsAndMalformedBodiesAreRefused) {
  struct Case {
    const char* name;
    const char* group;
    std::string body;
    int status;
  } cases[] = {
      {"no_such_group", "nonsense", "", 404},
      {"group_without_check", "video", "", 404},
      {"not_json", "deepseek", "{values", 400},
      {"values_not_an_object", "deepseek", R"({"values": ["sk-x"]})", 400},
      {"value_not_a_string", "deepseek", R"({"values": {"DEEPSEEK_API_KEY": 42}})", 400},
      {"oversized", "deepseek",
       R"({"values": {"DEEPSEEK_API_KEY": ")" + std::string(64 * 1024, 'k') + R"("}})", 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto response = call("POST", std::string("/api/settings/tests/") + c.group, c.body);
    EXPECT_EQ(response.status, c.status) << response.body;
  }
  EXPECT_TRUE(sim_->requests_of("chat_balance").empty());
}

} // namespace
} // namespace tellvane::workbench
