// The desktop mode as a user meets it: the real executable, real ports, real files.

#include "common/child.h"
#include "common/listener.h"
#include "common/ports.h"
#include "common/temp_dir.h"
#include "support/http_client.h"
#include "support/json_file.h"
#include "support/process.h"
#include "support/text.h"

#include <csignal>
#include <gtest/gtest.h>

namespace tellvane {
namespace {

namespace fs = std::filesystem;
using testing::ChildRun;
using testing::TempDir;

std::string url(int port) {
  return "http://127.0.0.1:" + std::to_string(port);
}

std::vector<std::string> desktop_args(const TempDir& home, int port) {
  return {"--home", home.path().string(), "--no-browser", "--port", std::to_string(port)};
}

http::Response post_shutdown(int port) {
  http::Request request;
  request.method = "POST";
  request.url = url(port) + "/api/shutdown";
  return http::perform(request);
}

TEST(DesktopProcess, FreshHomeIsSeededAndServesPing) {
  TempDir home;
  const int port = testing::free_port_run(2);
  ChildRun run(desktop_args(home, port));
  auto ping = testing::wait_for_ping(url(port));
  ASSERT_TRUE(ping) << run.output();
  auto body = json_file::parse(*ping);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["app"], "Tellvane");
  EXPECT_EQ((*body)["service"], "video-maker");

  EXPECT_TRUE(fs::exists(home / ".env"));
  for (const char* channel : {"单人图文", "单人讲故事", "双人讲故事"}) {
    EXPECT_TRUE(fs::exists(home / (std::string("模板文件/") + channel + "/manifest.json")))
        << channel;
    EXPECT_TRUE(fs::exists(home / (std::string("模板文件/") + channel + "/prompt.md"))) << channel;
  }
  EXPECT_TRUE(fs::exists(home / "logs/launcher.log"));

  EXPECT_EQ(post_shutdown(port).status, 200);
  EXPECT_EQ(run.wait(), 0);
  const std::string log = testing::read_file(home / "logs/launcher.log");
  EXPECT_NE(log.find("] launcher: ==> 工作台地址 " + url(port)), std::string::npos) << log;
  EXPECT_NE(log.find("收到退出请求，正在收尾……"), std::string::npos) << log;
}

TEST(DesktopProcess, SecondStartReusesTheRunningInstance) {
  TempDir home, other_home;
  const int port = testing::free_port_run(2);
  ChildRun first(desktop_args(home, port));
  ASSERT_TRUE(testing::wait_for_ping(url(port)));

  auto second = testing::run_to_end(desktop_args(other_home, port));
  EXPECT_EQ(second.status, 0);
  EXPECT_NE(second.output.find("检测到已有实例 " + url(port) + "，复用它而不再启动新后端"),
            std::string::npos)
      << second.output;
  EXPECT_FALSE(fs::exists(other_home / ".env")) << "a reused instance seeds nothing";

  first.process().signal(SIGTERM);
  EXPECT_EQ(first.wait(), 0);
  EXPECT_NE(first.output().find("收到 Ctrl+C，正在退出"), std::string::npos);
}

// Creators often have a proxy set for the outside world; the ping of a running instance must
// still reach it directly instead of failing at the proxy and starting a second workbench.
TEST(DesktopProcess, SecondStartFindsTheRunningInstanceDespiteADeadProxy) {
  TempDir home, other_home;
  const int port = testing::free_port_run(3);
  const std::string dead_proxy = "http://127.0.0.1:" + std::to_string(port + 2); // nothing listens
  ChildRun first(desktop_args(home, port));
  ASSERT_TRUE(testing::wait_for_ping(url(port))) << first.output();

  ChildRun second(desktop_args(other_home, port), {{"http_proxy", dead_proxy},
                                                   {"HTTPS_PROXY", dead_proxy},
                                                   {"ALL_PROXY", dead_proxy},
                                                   {"all_proxy", dead_proxy},
                                                   {"no_proxy", ""},
                                                   {"NO_PROXY", ""}});
  // A second workbench would serve on the next port until it is killed.
  EXPECT_EQ(second.wait(std::chrono::seconds(30)), 0) << second.output();
  const std::string log = testing::read_file(other_home / "logs/launcher.log");
  EXPECT_NE(log.find("检测到已有实例 " + url(port)), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(other_home / ".env")) << "a reused instance seeds nothing";

  EXPECT_EQ(post_shutdown(port).status, 200);
  EXPECT_EQ(first.wait(), 0);
}

// `cmake --install` of this very build into a fresh prefix, started from an unrelated folder
// with a fresh home: the copy must find its own files under <prefix>/share/tellvane.
TEST(DesktopProcess, InstalledCopyRunsFromAnyFolder) {
  TempDir prefix, home, elsewhere;
  const auto installed = run_capture(
      {TELLVANE_CMAKE_COMMAND, "--install", TELLVANE_BUILD_DIR, "--prefix", prefix.path().string()},
      std::chrono::minutes(5));
  ASSERT_EQ(installed.exit_code, 0) << installed.out << installed.err;
  const fs::path share = prefix / "share/tellvane";

  const int port = testing::free_port_run(2);
  ProcessOptions options;
  options.cwd = elsewhere.path();
  options.stdout_mode = ProcessOptions::Stream::null;
  options.stderr_mode = ProcessOptions::Stream::null;
  options.new_process_group = true;
  Process run = Process::start({(prefix / "bin/tellvane").string(), "--home", home.path().string(),
                                "--no-browser", "--port", std::to_string(port)},
                               options);
  struct StopAtEnd {
    Process& process;
    ~StopAtEnd() {
      if (!process.try_wait()) process.stop_group(std::chrono::milliseconds(0));
    }
  } stop_at_end{run};

  auto ping = testing::wait_for_ping(url(port));
  ASSERT_TRUE(ping) << testing::read_file(home / "logs/launcher.log");
  auto body = json_file::parse(*ping);
  ASSERT_TRUE(body);
  // The version file is found too: an installed copy shows its version.
  EXPECT_EQ((*body)["version"],
            text::strip(testing::read_file(fs::path(TELLVANE_SOURCE_ROOT) / "installer/VERSION")));
  for (const char* channel : {"单人图文", "单人讲故事", "双人讲故事"})
    EXPECT_TRUE(fs::exists(home / (std::string("模板文件/") + channel + "/manifest.json")))
        << channel;
  EXPECT_EQ(testing::read_file(home / ".env"),
            testing::read_file(fs::path(TELLVANE_SOURCE_ROOT) / "installer/.env.example"));
  const std::string log = testing::read_file(home / "logs/launcher.log");
  EXPECT_NE(log.find("（来自 " + (share / "模板文件").string() + "）"), std::string::npos) << log;

  EXPECT_EQ(post_shutdown(port).status, 200);
  EXPECT_EQ(run.wait_for(std::chrono::seconds(60)), 0);
}

TEST(DesktopProcess, ForeignProgramOnThePreferredPortMovesToTheNext) {
  TempDir home;
  const int port = testing::free_port_run(2);
  testing::SilentListener foreign(port);
  ChildRun run(desktop_args(home, port));
  ASSERT_TRUE(testing::wait_for_ping(url(port + 1))) << run.output();
  EXPECT_EQ(post_shutdown(port + 1).status, 200);
  EXPECT_EQ(run.wait(), 0);
  EXPECT_NE(
      run.output().find("端口 " + std::to_string(port) + " 被占，改用 " + std::to_string(port + 1)),
      std::string::npos)
      << run.output();
}

TEST(DesktopProcess, ExistingEnvIsNeverRewritten) {
  TempDir home;
  testing::write_file(home / ".env", "");
  const int port = testing::free_port_run(2);
  ChildRun run(desktop_args(home, port));
  ASSERT_TRUE(testing::wait_for_ping(url(port)));
  EXPECT_EQ(post_shutdown(port).status, 200);
  EXPECT_EQ(run.wait(), 0);
  EXPECT_EQ(testing::read_file(home / ".env"), "");
}

TEST(DesktopProcess, BadStartArgumentsFailBeforeAnythingIsWritten) {
  TempDir home;
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    int status;
    const char* says;
  } cases[] = {
      {{"--home", home.path().string(), "--port", "x1"}, {}, 2, "usage: Tellvane"},
      {{"--home", home.path().string(), "--what"}, {}, 2, "Tellvane: error:"},
      {{"--home", home.path().string()}, {{"PORT", "abc"}}, 1, "PORT"},
  };
  for (const auto& c : cases) {
    auto finished = testing::run_to_end(c.args, c.env);
    EXPECT_EQ(finished.status, c.status) << finished.output;
    EXPECT_NE(finished.output.find(c.says), std::string::npos) << finished.output;
    EXPECT_FALSE(fs::exists(home / "logs")) << "no logging before the options are valid";
  }
}

TEST(DesktopProcess, CrossSiteShutdownIsRefusedAndTheServerKeepsRunning) {
  TempDir home;
  const int port = testing::free_port_run(2);
  ChildRun run(desktop_args(home, port));
  ASSERT_TRUE(testing::wait_for_ping(url(port)));
  const std::vector<std::pair<std::string, std::string>> hostile[] = {
      {{"Host", "evil.example"}},
      {{"Origin", "http://evil.example"}},
      {{"Sec-Fetch-Site", "cross-site"}},
      {{"Origin", "null"}},
  };
  for (const auto& headers : hostile) {
    http::Request request;
    request.method = "POST";
    request.url = url(port) + "/api/shutdown";
    request.headers = headers;
    auto response = http::perform(request);
    EXPECT_EQ(response.status, 403) << headers[0].first << ": " << headers[0].second;
    EXPECT_TRUE(testing::wait_for_ping(url(port), std::chrono::seconds(2)));
  }
  EXPECT_EQ(post_shutdown(port).status, 200);
  EXPECT_EQ(run.wait(), 0);
}

} // namespace
} // namespace tellvane
