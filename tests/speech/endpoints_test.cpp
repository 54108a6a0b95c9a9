/*
 * Checks each endpoint accessor against its environment variable. Every address default must start
 * with https or wss, and a trimmed override of one variable changes only that accessor. A
 * malformed override leaves the default in force, and an unknown name throws. Before reading, the
 * tests unset every variable listed by all() through ScopedEnv, so defaults and overrides are
 * compared with nothing else set.
 */
#include "speech/speech_harness.h"
#include "storage/endpoints.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>

namespace tellvane::endpoints {
namespace {

using testing::ScopedEnv;

struct Accessor {
  std::string_view name;
  std::string (*read)();
  std::string_view override; // a usable value of the variable
  bool address = true;       // a service address rather than a plain value
};

// Every entry but the app key is an address, so only the app key skips the secure-default check.
const std::vector<Accessor>& accessors() {
  static const std::vector<Accessor> list = {
      {VOLC_TTS_WS_URL, volc_tts_ws_url, "ws://127.0.0.1:9/podcast"},
      {VOLC_TTS_SINGLE_WS_URL, volc_tts_single_ws_url, "ws://127.0.0.1:9/single"},
      {VOLC_ASR_SUBMIT_URL, volc_asr_submit_url, "http://127.0.0.1:9/submit"},
      {VOLC_ASR_QUERY_URL, volc_asr_query_url, "http://127.0.0.1:9/query"},
      {VOLC_ASR_FLASH_URL, volc_asr_flash_url, "http://127.0.0.1:9/flash"},
      {ARK_BASE_URL, ark_base_url, "http://127.0.0.1:9/ark"},
      {APIYI_BASE_URL, apiyi_base_url, "http://127.0.0.1:9/apiyi"},
      {SSY_BASE_URL, ssy_base_url, "http://127.0.0.1:9/ssy"},
      {DOUBAO_SEARCH_URL, doubao_search_url, "http://127.0.0.1:9/doubao"},
      {TAVILY_SEARCH_URL, tavily_search_url, "http://127.0.0.1:9/tavily"},
      {DUCKDUCKGO_HTML_URL, duckduckgo_html_url, "http://127.0.0.1:9/ddg"},
      {TLVN_CLOUD_BASE_URL, cloud_base_url, "http://127.0.0.1:9/cloud"},
      {VOLC_PODCAST_APP_KEY, podcast_app_key, "OtherKey12", false},
  };
  return list;
}

// What every accessor gives with no variable set.
std::map<std::string_view, std::string> defaults() {
  // Every variable listed by all() is unset first, so each read gives the built-in default.
  ScopedEnv env;
  for (const auto& endpoint : all())
    env.set(std::string(endpoint.name), std::nullopt);
  std::map<std::string_view, std::string> out;
  for (const auto& a : accessors())
    out[a.name] = a.read();
  return out;
}

TEST(Endpoints, EachCallerUsesAnOverrideOfItsOwnVariableOnly) {
  const auto fallback = defaults();
  for (const auto& a : accessors()) {
    SCOPED_TRACE(std::string(a.name));
    if (a.address) {
      const std::string& address = fallback.at(a.name);
      // rfind(prefix, 0) == 0 is a starts-with test; plain http or ws defaults fail here.
      EXPECT_TRUE(address.rfind("https://", 0) == 0 || address.rfind("wss://", 0) == 0)
          << "an insecure default: " << address;
    }
    const std::string wanted(a.override);
    ScopedEnv env;
    for (const auto& endpoint : all())
      env.set(std::string(endpoint.name), std::nullopt);
    // The surrounding spaces check that the value read back is trimmed.
    env.set(std::string(a.name), " " + wanted + " ");
    EXPECT_EQ(a.read(), wanted);
    EXPECT_TRUE(overridden(a.name));
    // Every other accessor must still give its default, so a shared or crossed variable shows up
    // as "moved along".
    for (const auto& other : accessors()) {
      if (other.name == a.name) continue;
      EXPECT_EQ(other.read(), fallback.at(other.name)) << "moved along: " << other.name;
    }
  }
}

TEST(Endpoints, AMalformedOverrideLeavesTheDefaultInForce) {
  const auto fallback = defaults();
  struct Case {
    std::string_view name;
    std::string value;
  };
  const std::vector<Case> cases = {
      {VOLC_TTS_WS_URL, "http://127.0.0.1:9/podcast"}, // not a WebSocket address
      {VOLC_TTS_WS_URL, "   "},
      {ARK_BASE_URL, "ws://127.0.0.1:9/api/v3"},
      {ARK_BASE_URL, "ark.example/api/v3"}, // no scheme
      {ARK_BASE_URL, "https://"},           // a scheme and nothing else
      {VOLC_ASR_FLASH_URL, "ftp://127.0.0.1/flash"},
      {VOLC_PODCAST_APP_KEY, " "},
  };
  // Each value is wrong for its variable: the wrong scheme for its kind of address, no scheme, a
  // scheme with no host, or only blanks. overridden() must report false and value() the default.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    ScopedEnv env{{std::string(c.name), c.value}};
    EXPECT_FALSE(overridden(c.name));
    EXPECT_EQ(value(c.name), fallback.at(c.name));
  }
}

TEST(Endpoints, CloudAndManifestAddressesFollowTheirCallersRules) {
  ScopedEnv env{
      {std::string(TLVN_CLOUD_BASE_URL), "http://127.0.0.1:9/cloud//"},
      {std::string(VIDEO_MAKER_UPDATE_MANIFEST_URL), "http://127.0.0.1:9/latest.json?_=1"}};
  // Trailing slashes are stripped from the cloud base, while the manifest override keeps its query
  // string as given.
  EXPECT_EQ(cloud_base_url(), "http://127.0.0.1:9/cloud");
  EXPECT_EQ(update_manifest_override(), "http://127.0.0.1:9/latest.json?_=1");
  EXPECT_EQ(default_update_manifest_url().rfind("https://", 0), 0u);
}

TEST(Endpoints, UnknownNamesAreAProgrammingError) {
  // value() throws std::out_of_range for a name outside the table.
  EXPECT_THROW(value("NO_SUCH_ENDPOINT"), std::out_of_range);
}

} // namespace
} // namespace tellvane::endpoints
