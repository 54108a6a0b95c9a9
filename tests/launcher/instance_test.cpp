#include "common/listener.h"
#include "common/ports.h"
#include "common/temp_dir.h"
#include "launcher/instance.h"
#include "workbench/app.h"

#include <gtest/gtest.h>
#include <thread>

namespace tellvane::launcher {
namespace {

using testing::SilentListener;

// Our own workbench serving on a port for the duration of a test.
class RunningWorkbench {
public:
  explicit RunningWorkbench(int port) {
    if (!app_.bind("127.0.0.1", port)) throw std::runtime_error("bind failed");
    thread_ = std::thread([this] { app_.run(); });
    while (!app_.is_running())
      std::this_thread::yield();
  }
  ~RunningWorkbench() {
    app_.stop();
    thread_.join();
  }

private:
  testing::TempDir home_;
  workbench::App app_{workbench::AppPaths::for_home(home_.path(), TELLVANE_EXECUTABLE)};
  std::thread thread_;
};

TEST(InstanceProbe, FindsOurInstanceBehindForeignPrograms) {
  const int base = testing::free_port_run(4);
  SilentListener foreign1(base), foreign2(base + 1);
  RunningWorkbench ours(base + 2);
  EXPECT_EQ(find_running_instance("127.0.0.1", base),
            "http://127.0.0.1:" + std::to_string(base + 2));
}

TEST(InstanceProbe, AFreePortEndsTheScan) {
  const int base = testing::free_port_run(4);
  SilentListener foreign(base);
  RunningWorkbench ours(base + 2); // beyond the free port: never one of ours by construction
  EXPECT_EQ(find_running_instance("127.0.0.1", base), std::nullopt);
  EXPECT_EQ(choose_port("127.0.0.1", base), base + 1);
}

TEST(InstanceProbe, ForeignProgramIsNotOurs) {
  const int base = testing::free_port_run(1);
  SilentListener foreign(base);
  EXPECT_FALSE(is_our_instance("http://127.0.0.1:" + std::to_string(base)));
}

TEST(InstanceProbe, IPv6HostsAreBracketedInAddresses) {
  EXPECT_EQ(workbench_url("::1", 8765), "http://[::1]:8765");
  EXPECT_EQ(workbench_url("127.0.0.1", 8765), "http://127.0.0.1:8765");
}

} // namespace
} // namespace tellvane::launcher
