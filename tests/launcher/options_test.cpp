#include "launcher/options.h"
#include "support/environment.h"

#include <gtest/gtest.h>

namespace tellvane::launcher {
namespace {

struct EnvGuard {
  EnvGuard() {
    environment::unset("PORT");
    environment::unset("HOST");
  }
  ~EnvGuard() {
    environment::unset("PORT");
    environment::unset("HOST");
  }
};

TEST(LauncherOptions, ParsesOptionsAndEnvironmentDefaults) {
  struct Case {
    std::vector<std::string> args;
    const char* port_env;
    const char* host_env;
    std::string host;
    int port;
    bool no_browser, no_tray;
    std::optional<std::string> home;
  } cases[] = {
      {{}, nullptr, nullptr, "127.0.0.1", 8765, false, false, std::nullopt},
      {{}, "9000", "0.0.0.0", "0.0.0.0", 9000, false, false, std::nullopt},
      {{"--port", "9100"}, "9000", nullptr, "127.0.0.1", 9100, false, false, std::nullopt},
      {{"--port=9101", "--no-browser", "--no-tray"},
       nullptr,
       nullptr,
       "127.0.0.1",
       9101,
       true,
       true,
       std::nullopt},
      {{"--home", "~/数据", "--host", "localhost"},
       nullptr,
       nullptr,
       "localhost",
       8765,
       false,
       false,
       "~/数据"},
  };
  for (const auto& c : cases) {
    EnvGuard guard;
    if (c.port_env) environment::set("PORT", c.port_env);
    if (c.host_env) environment::set("HOST", c.host_env);
    auto parsed = parse_options(c.args);
    ASSERT_TRUE(std::holds_alternative<LauncherOptions>(parsed));
    const auto& o = std::get<LauncherOptions>(parsed);
    EXPECT_EQ(o.host, c.host);
    EXPECT_EQ(o.port, c.port);
    EXPECT_EQ(o.no_browser, c.no_browser);
    EXPECT_EQ(o.no_tray, c.no_tray);
    EXPECT_EQ(o.home, c.home);
  }
}

TEST(LauncherOptions, MalformedCommandLinesAreUsageErrors) {
  const std::vector<std::vector<std::string>> cases = {
      {"--port", "abc"}, {"--port"}, {"--bogus"}, {"positional"}, {"--no-browser=3"},
  };
  for (const auto& args : cases) {
    EnvGuard guard;
    ::testing::internal::CaptureStderr();
    auto parsed = parse_options(args);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(std::holds_alternative<int>(parsed)) << args.front();
    EXPECT_EQ(std::get<int>(parsed), 2) << args.front();
    EXPECT_EQ(err.rfind("usage: Tellvane", 0), 0u) << err;
    EXPECT_NE(err.find("Tellvane: error: "), std::string::npos) << err;
  }
}

TEST(LauncherOptions, NonIntegerPortEnvironmentFailsWithStatusOne) {
  EnvGuard guard;
  environment::set("PORT", "abc");
  ::testing::internal::CaptureStderr();
  auto parsed = parse_options({});
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("PORT"), std::string::npos);
  ASSERT_TRUE(std::holds_alternative<int>(parsed));
  EXPECT_EQ(std::get<int>(parsed), 1);
}

} // namespace
} // namespace tellvane::launcher
