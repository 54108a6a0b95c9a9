/*
 * Starts a real App on a free loopback port, serves it from a background thread for each test, and
 * drives it over HTTP. The tests cover the shutdown route before and after a hook is registered,
 * the JSON shape of an unknown route's error, a bodyless POST sent over a raw socket, and a second
 * App trying to bind the same port. SetUp waits for the loop to report running, and TearDown stops
 * it before joining.
 */
#include "common/ports.h"
#include "common/raw_http.h"
#include "common/temp_dir.h"
#include "support/http_client.h"
#include "support/json_file.h"
#include "workbench/app.h"

#include <future>
#include <gtest/gtest.h>
#include <pthread.h>
#include <thread>

namespace tellvane::workbench {
namespace {

using namespace std::chrono_literals;

class ServedApp : public ::testing::Test {
protected:
  void SetUp() override {
    port_ = testing::free_port_run(1);
    ASSERT_TRUE(app_.bind("127.0.0.1", port_));
    thread_ = std::thread([this] { app_.run(); });
    // Spin until the serving loop reports it is running, so no test sends a request before the
    // server is ready.
    while (!app_.is_running())
      std::this_thread::yield();
  }
  void TearDown() override {
    // stop() has to come first: join() waits for run() to return, and run() only ends once the app
    // is stopped.
    app_.stop();
    thread_.join();
  }
  http::Response send(const std::string& method, const std::string& path) {
    http::Request request;
    request.method = method;
    request.url = "http://127.0.0.1:" + std::to_string(port_) + path;
    return http::perform(request);
  }
  testing::TempDir home_;
  // Declared after home_, so the temporary home folder already exists when the app's paths are
  // built from it.
  App app_{AppPaths::for_home(home_.path(), TELLVANE_EXECUTABLE)};
  int port_ = 0;
  std::thread thread_;
};

TEST_F(ServedApp, ShutdownWithoutHookAnswers503ThenRunsTheHookOnItsOwnThread) {
  auto refused = send("POST", "/api/shutdown");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(json_file::parse(refused.body)->at("detail"), "shutdown hook not ready");

  std::promise<std::string> hook_thread;
  app_.register_shutdown_hook([&] {
    char name[32] = {};
    // Records the name of whichever thread runs the hook, so the test can check that the hook does
    // not run on the test's own thread.
    pthread_getname_np(pthread_self(), name, sizeof name);
    hook_thread.set_value(name);
  });
  auto accepted = send("POST", "/api/shutdown");
  EXPECT_EQ(accepted.status, 200);
  EXPECT_EQ(json_file::parse(accepted.body)->at("ok"), "shutting_down");
  // get() blocks until the hook has run and set the promise.
  EXPECT_EQ(hook_thread.get_future().get(), "api-shutdown");
}

TEST_F(ServedApp, ErrorsUseTheOneJsonShape) {
  auto missing = send("GET", "/api/nothing-here");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(*json_file::parse(missing.body), (Json{{"detail", "Not Found"}}));
}

TEST_F(ServedApp, APostWithoutABodyIsAPostWithAnEmptyBody) {
  // What `curl -X POST …/api/shutdown` sends: no Content-Length, no body.
  std::promise<void> ran;
  app_.register_shutdown_hook([&] { ran.set_value(); });
  testing::RawConnection client(port_);
  client.send("POST /api/shutdown HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
              "\r\n\r\n");
  const std::string answer = client.read_until("shutting_down", 3s);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  EXPECT_EQ(ran.get_future().wait_for(3s), std::future_status::ready);
}

TEST_F(ServedApp, NoSecondServerCanBindItsPort) {
  App second{AppPaths::for_home(home_.path(), TELLVANE_EXECUTABLE)};
  // Only bind() is tried; the first app already holds the port, so the second must fail without
  // ever running.
  EXPECT_FALSE(second.bind("127.0.0.1", port_));
}

} // namespace
} // namespace tellvane::workbench
