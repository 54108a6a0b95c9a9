#include "speech/speech_harness.h"
#include "storage/endpoints.h"

#include <algorithm>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tellvane::endpoints {
namespace {

using testing::ScopedEnv;

TEST(Endpoints, EveryServiceHasASecureDefaultWithItsFixedPath) {
  const std::vector<std::pair<std::string_view, std::string>> fixed_paths = {
      {VOLC_TTS_WS_URL, "/api/v3/sami/podcasttts"},
      {VOLC_TTS_SINGLE_WS_URL, "/api/v3/tts/unidirectional/stream"},
      {VOLC_ASR_SUBMIT_URL, "/api/v3/auc/bigmodel/submit"},
      {VOLC_ASR_QUERY_URL, "/api/v3/auc/bigmodel/query"},
      {VOLC_ASR_FLASH_URL, "/api/v3/auc/bigmodel/recognize/flash"},
      {ARK_BASE_URL, "/api/v3"},
      {APIYI_BASE_URL, "/v1"},
      {SSY_BASE_URL, "/api/v1"},
      {DOUBAO_SEARCH_URL, "/search_api/web_search"},
      {TAVILY_SEARCH_URL, "/search"},
      {DUCKDUCKGO_HTML_URL, "/html/"},
      {VIDEO_MAKER_UPDATE_MANIFEST_URL, "/api/app/latest"},
  };
  ScopedEnv env;
  for (const auto& endpoint : all())
    env.set(std::string(endpoint.name), std::nullopt);
  for (const auto& [name, path] : fixed_paths) {
    SCOPED_TRACE(std::string(name));
    const std::string address = value(name);
    EXPECT_TRUE(address.rfind("https://", 0) == 0 || address.rfind("wss://", 0) == 0) << address;
    EXPECT_TRUE(address.size() > path.size() &&
                address.compare(address.size() - path.size(), path.size(), path) == 0)
        << address;
    EXPECT_FALSE(overridden(name));
  }
  EXPECT_EQ(ark_base_url(), "https://ark.cn-beijing.volces.com/api/v3");
  EXPECT_EQ(volc_tts_ws_url(), "wss://openspeech.bytedance.com/api/v3/sami/podcasttts");
  EXPECT_EQ(podcast_app_key(), "aGjiRDfUWi");
  EXPECT_FALSE(update_manifest_override().has_value());
}

TEST(Endpoints, AVariableOfTheSameNameOverridesOnlyWithAnAddressOfItsKind) {
  struct Case {
    std::string_view name;
    std::string value;
    bool used;
  };
  const std::vector<Case> cases = {
      {VOLC_TTS_WS_URL, " ws://127.0.0.1:9/api/v3/sami/podcasttts ", true},
      {VOLC_TTS_WS_URL, "wss://speech.example/podcast", true},
      {VOLC_TTS_WS_URL, "http://127.0.0.1:9/podcast", false},
      {VOLC_TTS_WS_URL, "   ", false},
      {ARK_BASE_URL, "http://127.0.0.1:9/api/v3", true},
      {ARK_BASE_URL, "ws://127.0.0.1:9/api/v3", false},
      {ARK_BASE_URL, "ark.example/api/v3", false},
      {VOLC_PODCAST_APP_KEY, "OtherKey12", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    ScopedEnv env{{std::string(c.name), c.value}};
    EXPECT_EQ(overridden(c.name), c.used);
    if (c.used)
      EXPECT_EQ(value(c.name), text::strip(c.value));
    else
      EXPECT_EQ(value(c.name),
                std::string(std::find_if(all().begin(), all().end(), [&](const Endpoint& e) {
                              return e.name == c.name;
                            })->default_value));
  }
}

TEST(Endpoints, CloudAndManifestAddressesFollowTheirCallersRules) {
  ScopedEnv env{
      {std::string(TLVN_CLOUD_BASE_URL), "http://127.0.0.1:9/cloud//"},
      {std::string(VIDEO_MAKER_UPDATE_MANIFEST_URL), "http://127.0.0.1:9/latest.json?_=1"}};
  EXPECT_EQ(cloud_base_url(), "http://127.0.0.1:9/cloud");
  EXPECT_EQ(update_manifest_override(), "http://127.0.0.1:9/latest.json?_=1");
  EXPECT_EQ(default_update_manifest_url().rfind("https://", 0), 0u);
}

TEST(Endpoints, UnknownNamesAreAProgrammingError) {
  EXPECT_THROW(value("NO_SUCH_ENDPOINT"), std::out_of_range);
}

} // namespace
} // namespace tellvane::endpoints
