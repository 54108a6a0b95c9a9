#include "common/ports.h"
#include "common/temp_dir.h"
#include "storage/endpoints.h"
#include "support/files.h"
#include "workbench/cloud/update_check.h"
#include "workbench/simulated_project_server.h"

#include <gtest/gtest.h>
#include <regex>

namespace tellvane::testing {
namespace {

using workbench::is_version_newer;

struct VersionCase {
  const char* remote;
  const char* local;
  bool newer;
};

TEST(UpdateVersionTest, ComparesPiecesAsNumbersAndPrefixesAsSmaller) {
  const VersionCase cases[] = {
      {"1.10.0", "1.9.3", true}, // not a text comparison
      {"1.9.3", "1.10.0", false},
      {"2.0.0", "2.0", true}, // a proper prefix is the smaller one
      {"2.0", "2.0.0", false},
      {"2.0.0", "2.0.0", false},
      {"1.2.beta", "1.2.0", false}, // a junk piece counts as 0
      {"1.2.1", "1.2.beta", true},
      {"1. 3 .0", "1.2.9", true}, // spaces around a piece are allowed
      {"1.+3", "1.2", true},      // so is a sign
      {"1.-1", "1.0", false},
      {"v2.0", "1.0", false},  // "v2" is not an integer
      {"1.--2", "1.-1", true}, // two signs: junk, so 0
      {"1.+-9223372036854775808", "1.--9223372036854775808", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_version_newer(c.remote, c.local), c.newer) << c.remote << " vs " << c.local;
}

TEST(UpdateVersionTest, ReadsTheVersionFileLeniently) {
  TempDir dir;
  const struct {
    const char* content;
    std::optional<std::string> version;
  } cases[] = {
      {"\xEF\xBB\xBF"
       "1.4.2\n",
       "1.4.2"},
      {"  2.0.0\r\n", "2.0.0"},
      {"0.0.0-dev\n", std::nullopt},
      {" \n", std::nullopt},
  };
  for (const auto& c : cases) {
    files::write_atomic(dir / "VERSION", c.content);
    EXPECT_EQ(workbench::read_installed_version(dir / "VERSION"), c.version) << c.content;
  }
  EXPECT_EQ(workbench::read_installed_version(dir / "missing"), std::nullopt);
}

TEST(UpdatePlatformTest, LinuxNeverClaimsAnotherSystemUnlessAsked) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "linux"}, {" MAC ", "mac"}, {"Windows", "windows"}, {"ios", "linux"}};
  for (const auto& [variable, platform] : cases) {
    ScopedEnv env{{"VIDEO_MAKER_UPDATE_PLATFORM", variable}};
    EXPECT_EQ(workbench::client_platform(), platform) << variable.value_or("(unset)");
  }
}

TEST(UpdateAddressTest, AddsParametersAfterTheKeptOnesAndReEncodes) {
  const struct {
    const char* url;
    const char* expected;
  } cases[] = {
      {"http://h/api/app/latest", "http://h/api/app/latest?_=7"},
      {"http://h/m.json?_=1&channel=beta&empty=", "http://h/m.json?channel=beta&empty=&_=7"},
      {"http://h/m?note=a b&x=%E6%96%B0&flag", "http://h/m?note=a+b&x=%E6%96%B0&flag=&_=7"},
      {"http://h/m?a=1&_=2&_=3#top", "http://h/m?a=1&_=7#top"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(workbench::with_query_params(c.url, {{"_", "7"}}), c.expected) << c.url;
}

TEST(UpdateAddressTest, BuiltInAddressCarriesThePlatformAndAConfiguredOneDoesNot) {
  ScopedEnv env{{"VIDEO_MAKER_UPDATE_MANIFEST_URL", std::nullopt},
                {"VIDEO_MAKER_UPDATE_PLATFORM", "windows"}};
  EXPECT_EQ(workbench::manifest_request_url(42),
            endpoints::default_update_manifest_url() + "?platform=windows&_=42");
  env.set("VIDEO_MAKER_UPDATE_MANIFEST_URL", " http://127.0.0.1:9/latest.json?platform=mac ");
  EXPECT_EQ(workbench::manifest_request_url(42),
            "http://127.0.0.1:9/latest.json?platform=mac&_=42");
}

// The workbench asking the simulated update service over real HTTP.
class UpdateCheckTest : public SimulatedProjectServer {
protected:
  void SetUp() override {
    SimulatedProjectServer::SetUp();
    control("DELETE", "/_sim/update/manifest");
    env_.set("VIDEO_MAKER_UPDATE_MANIFEST_URL", url("/api/app/latest"));
    state().version = "1.2.0";
  }
  static void manifest(const Json& body, int status = 200) {
    control("POST", "/_sim/update/manifest", Json{{"manifest", body}, {"status", status}});
  }
  static Json release(const std::string& version) {
    return Json{{"version", version},
                {"title", "Tellvane " + version},
                {"download_url", "https://dl.example/tellvane-" + version},
                {"highlights", Json::array({"更快的导出"})}};
  }
  Json check(bool force = false) {
    const auto response =
        call("GET", std::string("/api/update/latest") + (force ? "?force=1" : ""));
    EXPECT_EQ(response.status, 200) << response.body;
    return json_of(response);
  }
  static std::string url(const std::string& path) { return sim_->base_url() + path; }
  static std::size_t fetches() { return sim_->requests_of("update_manifest").size(); }
};

TEST_F(UpdateCheckTest, ReportsAnUpdateOnlyForANewerRelease) {
  const std::pair<const char*, bool> cases[] = {
      {"1.10.0", true}, {"1.2.0", false}, {"1.1.9", false}};
  for (const auto& [version, newer] : cases) {
    manifest(release(version));
    const Json result = check(/*force=*/true);
    EXPECT_EQ(result["current_version"], "1.2.0");
    EXPECT_EQ(result["update_available"], newer) << version;
    EXPECT_EQ(result["manifest_ok"], true);
    EXPECT_EQ(result["manifest_error"], nullptr);
    // Answered even when not newer, so the news page can show it.
    EXPECT_EQ(result["remote"]["version"], version);
    EXPECT_EQ(result["remote"]["highlights"], Json::array({"更快的导出"}));
  }
  const Json request = sim_->requests_of("update_manifest").back();
  EXPECT_EQ(request["headers"]["user-agent"], "Tellvane/update-check");
}

TEST_F(UpdateCheckTest, FailuresEndAsAnErrorTextNeverAsAFailedRequest) {
  const struct {
    const char* name;
    Json control;
    std::string error;
  } cases[] = {
      {"malformed", Json{{"raw", "{\"version\": "}},
       "直接请求: JSON 解析失败; 跟随重定向请求: JSON 解析失败"},
      {"not an object", Json{{"manifest", Json::array({release("9.0.0")})}},
       "直接请求: JSON 解析失败; 跟随重定向请求: JSON 解析失败"},
      {"server error", Json{{"manifest", release("9.0.0")}, {"status", 503}},
       "直接请求: HTTP 503; 跟随重定向请求: HTTP 503"},
      {"no title",
       Json{{"manifest", Json{{"version", "9.0.0"}, {"download_url", "https://dl.example/x"}}}},
       "latest.json 缺少 version / title / download_url 等必填字段"},
      {"blank download address",
       Json{{"manifest", Json{{"version", "9.0.0"}, {"title", "t"}, {"download_url", "  "}}}},
       "latest.json 缺少 version / title / download_url 等必填字段"},
  };
  for (const auto& c : cases) {
    control("POST", "/_sim/update/manifest", c.control);
    const Json result = check(/*force=*/true);
    EXPECT_EQ(result["manifest_ok"], false) << c.name;
    EXPECT_EQ(result["update_available"], false) << c.name;
    EXPECT_EQ(result["remote"], nullptr) << c.name;
    EXPECT_EQ(result["manifest_error"], c.error) << c.name;
  }
}

TEST_F(UpdateCheckTest, AServiceThatIsDownIsReportedAndRetriedNextTime) {
  env_.set("VIDEO_MAKER_UPDATE_MANIFEST_URL",
           "http://127.0.0.1:" + std::to_string(free_port_run(1)) + "/api/app/latest");
  Json result = check();
  EXPECT_EQ(result["manifest_ok"], false);
  const std::string error = result["manifest_error"].get<std::string>();
  EXPECT_EQ(error.rfind("直接请求: ", 0), 0u) << error;
  EXPECT_NE(error.find("; 跟随重定向请求: "), std::string::npos) << error;

  // A failure is not cached: once the service answers, the next check without force sees it.
  env_.set("VIDEO_MAKER_UPDATE_MANIFEST_URL", url("/api/app/latest"));
  manifest(release("2.0.0"));
  result = check();
  EXPECT_EQ(result["manifest_ok"], true);
  EXPECT_EQ(result["update_available"], true);
}

TEST_F(UpdateCheckTest, NormalisesTheManifest) {
  manifest(Json{{"version", " 2.0.0 "},
                {"title", " 新版本 "},
                {"download_url", " https://dl.example/2.0.0 "},
                {"recommend", "URGENT"},
                {"highlights", Json::array({" 一 ", "", "  ", "二"})},
                {"previous", Json{{"version", "1.9.0"}, {"title", " "}}}});
  Json remote = check(/*force=*/true)["remote"];
  EXPECT_EQ(remote["version"], "2.0.0");
  EXPECT_EQ(remote["title"], "新版本");
  EXPECT_EQ(remote["download_url"], "https://dl.example/2.0.0");
  EXPECT_EQ(remote["recommend"], "recommended");
  EXPECT_EQ(remote["highlights"], Json::array({"一", "二"}));
  const std::string changelog = remote["changelog_url"].get<std::string>();
  EXPECT_EQ(changelog.rfind("https://", 0), 0u) << changelog;
  EXPECT_EQ(remote["previous"], nullptr); // no download address: dropped, the manifest stays

  manifest(Json{{"version", "2.0.0"},
                {"title", "t"},
                {"download_url", "https://dl.example/2.0.0"},
                {"recommend", " Important "},
                {"highlights", "不是列表"},
                {"changelog_url", " https://example.com/log "},
                {"previous", Json{{"version", " 1.9.0 "},
                                  {"download_url", "https://dl.example/1.9.0"},
                                  {"title", ""},
                                  {"note", " 稳定版 "}}}});
  remote = check(/*force=*/true)["remote"];
  EXPECT_EQ(remote["recommend"], "important");
  EXPECT_EQ(remote["highlights"], Json::array());
  EXPECT_EQ(remote["changelog_url"], "https://example.com/log");
  EXPECT_EQ(remote["previous"], (Json{{"version", "1.9.0"},
                                      {"download_url", "https://dl.example/1.9.0"},
                                      {"note", "稳定版"}}));
}

TEST_F(UpdateCheckTest, CachesTheManifestUntilForced) {
  manifest(release("2.0.0"));
  EXPECT_EQ(check()["remote"]["version"], "2.0.0");
  manifest(release("3.0.0"));
  EXPECT_EQ(check()["remote"]["version"], "2.0.0");
  EXPECT_EQ(fetches(), 1u);

  EXPECT_EQ(check(/*force=*/true)["remote"]["version"], "3.0.0");
  EXPECT_EQ(fetches(), 2u);
  // The forced fetch refreshed the cache.
  EXPECT_EQ(check()["remote"]["version"], "3.0.0");
  EXPECT_EQ(fetches(), 2u);
}

TEST_F(UpdateCheckTest, ADevelopmentRunAsksNothing) {
  state().version = std::nullopt;
  manifest(release("9.0.0"));
  EXPECT_EQ(check(/*force=*/true), (Json{{"current_version", nullptr},
                                         {"update_available", false},
                                         {"manifest_ok", false},
                                         {"manifest_error", nullptr},
                                         {"remote", nullptr}}));
  EXPECT_EQ(fetches(), 0u);
}

TEST_F(UpdateCheckTest, AConfiguredAddressKeepsItsQueryAndGetsAFreshStamp) {
  env_.set("VIDEO_MAKER_UPDATE_MANIFEST_URL", url("/api/app/latest?_=123&channel=beta&empty="));
  manifest(release("2.0.0"));
  check();
  const auto requests = sim_->requests_of("update_manifest");
  ASSERT_EQ(requests.size(), 1u);
  const std::string query = requests[0]["query"].get<std::string>();
  std::smatch stamp;
  ASSERT_TRUE(std::regex_match(query, stamp, std::regex(R"(channel=beta&empty=&_=(\d+))")))
      << query;
  EXPECT_GT(std::stoll(stamp[1]), 1700000000LL);
}

} // namespace
} // namespace tellvane::testing
