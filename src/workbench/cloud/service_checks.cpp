#include "workbench/cloud/service_checks.h"

#include "authoring/chat_client.h"
#include "authoring/doubao_search.h"
#include "authoring/tavily_search.h"
#include "speech/tts_preview.h"
#include "storage/config.h"
#include "storage/endpoints.h"
#include "support/environment.h"
#include "support/files.h"
#include "support/text.h"
#include "visuals/images/image_apiyi.h"
#include "visuals/images/image_shengsuanyun.h"
#include "visuals/images/image_volcengine.h"

#include <fmt/format.h>
#include <functional>

namespace tellvane::workbench {

namespace {

// The user waits for the answer with the form open; a service that is slower than this is
// as good as unreachable for a check.
constexpr double TIMEOUT_SECONDS = 10.0;

using Values = std::map<std::string, std::string>;

std::string value_of(const Values& values, const std::string& key) {
  const auto it = values.find(key);
  return it == values.end() ? std::string() : text::strip(it->second);
}

ServiceCheckOutcome check_deepseek(const Values& values) {
  authoring::chat::ChatSettings settings;
  settings.api_key = value_of(values, "DEEPSEEK_API_KEY");
  settings.base_url = endpoints::deepseek_base_url();
  try {
    const auto balance = authoring::chat::account_balance(settings, TIMEOUT_SECONDS);
    if (!balance.available)
      return {false, authoring::chat::script_failure_message(
                         authoring::chat::ChatServiceError(402, "Insufficient Balance"))};
    if (balance.total.empty()) return {true, "可用"};
    return {true, fmt::format("可用（余额 {} {}）", balance.total, balance.currency)};
  } catch (const authoring::chat::ChatServiceError& e) {
    return {false, authoring::chat::script_failure_message(e)};
  }
}

// The speech service bills every call by the character, and has no call that only looks at the
// keys: the check speaks one short word in the first podcast voice. Its client reads the keys
// from the settings, so keys typed but not saved cannot be tried.
ServiceCheckOutcome check_volc_tts(const Values& values) {
  for (const char* key : {"VOLC_TTS_APP_KEY", "VOLC_TTS_ACCESS_KEY"})
    if (value_of(values, key) != text::strip(environment::get(key).value_or("")))
      return {false, "语音合成的密钥改动后请先点「保存设置」，再测试连接"};
  if (value_of(values, "VOLC_TTS_ACCESS_KEY").empty()) return {false, "未填写 VOLC_TTS_ACCESS_KEY"};
  const auto folder = files::TempPath::folder("tellvane-tts-check-");
  try {
    speech::synthesize_to_file(config::settings()->VOLC_TTS_SPEAKER_1, folder.path() / "check.mp3",
                               {.text = "测试", .overwrite = true});
    return {true, "可用"};
  } catch (const std::exception& e) {
    return {false, e.what()};
  }
}

// Ark documents no call that takes an API key without generating: the check makes one picture of
// the size scenes use.
ServiceCheckOutcome check_ark(const Values& values) {
  std::string model = value_of(values, "ARK_IMAGE_MODEL");
  if (model.empty()) model = text::strip(config::settings()->ARK_IMAGE_MODEL);
  try {
    visuals::ark_generate_image({value_of(values, "ARK_API_KEY"), model, "一只白色的瓷杯，简洁背景",
                                 std::string(config::IMAGE_SIZE_INTRO_LANDSCAPE), false});
    return {true, "可用"};
  } catch (const std::exception& e) {
    return {false, e.what()};
  }
}

// A call that returns when the service takes the key and throws its reason otherwise.
ServiceCheckOutcome check_by_call(std::string_view failure_prefix,
                                  const std::function<void()>& call) {
  try {
    call();
    return {true, "可用"};
  } catch (const std::exception& e) {
    return {false, std::string(failure_prefix) + e.what()};
  }
}

struct Check {
  ServiceCheckInfo info;
  std::string key; // the setting without which there is nothing to check
  std::function<ServiceCheckOutcome(const Values&)> run;
};

// For the services whose check is one call with the key alone.
std::function<ServiceCheckOutcome(const Values&)>
by_call(std::string key, std::string failure_prefix,
        void (*call)(const std::string& api_key, double timeout_seconds)) {
  return [key = std::move(key), failure_prefix = std::move(failure_prefix),
          call](const Values& values) {
    return check_by_call(failure_prefix, [&] { call(value_of(values, key), TIMEOUT_SECONDS); });
  };
}

const std::vector<Check>& checks() {
  static const std::vector<Check> table = {
      {{"deepseek", ""}, "DEEPSEEK_API_KEY", check_deepseek},
      {{"doubao_search", "消耗 1 次搜索调用（按量计费）"},
       "DOUBAO_SEARCH_API_KEY",
       by_call("DOUBAO_SEARCH_API_KEY", "豆包搜索失败：", authoring::check_doubao_search_key)},
      {{"tavily_search", "消耗 1 次检索额度"},
       "TAVILY_API_KEY",
       by_call("TAVILY_API_KEY", "Tavily 检索失败：", authoring::check_tavily_key)},
      // The image gateways answer a key they take with their model list; their messages name
      // the service already.
      {{"ark_image", "生成 1 张图，按生图的单张价格计费"}, "ARK_API_KEY", check_ark},
      {{"apiyi_image", ""},
       "APIYI_API_KEY",
       by_call("APIYI_API_KEY", "", visuals::check_apiyi_key)},
      {{"ssy_image", ""}, "SSY_API_KEY", by_call("SSY_API_KEY", "", visuals::check_ssy_key)},
      {{"volc_tts", "合成一个两字的试听，按语音合成的用量计费"},
       "VOLC_TTS_APP_KEY",
       check_volc_tts},
  };
  return table;
}

} // namespace

const std::vector<ServiceCheckInfo>& service_checks() {
  static const std::vector<ServiceCheckInfo> infos = [] {
    std::vector<ServiceCheckInfo> out;
    for (const auto& check : checks())
      out.push_back(check.info);
    return out;
  }();
  return infos;
}

std::optional<ServiceCheckOutcome> check_service(std::string_view group, const Values& values) {
  for (const auto& check : checks()) {
    if (check.info.group != group) continue;
    const std::string key = value_of(values, check.key);
    if (key.empty()) return ServiceCheckOutcome{false, "未填写 " + check.key};
    ServiceCheckOutcome outcome = check.run(values);
    // A service may quote the request back in its refusal.
    outcome.message = text::replace_all(outcome.message, key, "***");
    return outcome;
  }
  return std::nullopt;
}

} // namespace tellvane::workbench
