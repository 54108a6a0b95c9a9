#include "launcher/shutdown.h"

#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tellvane::launcher {
namespace {

TEST(ShutdownRequest, StopsServingThenRunsEveryActionInOrder) {
  std::vector<std::string> done;
  ShutdownRequest request([&] { done.push_back("stop"); });
  request.add_action([&] { done.push_back("first"); });
  request.add_action([&]() -> void { throw std::runtime_error("tray gone"); });
  request.add_action([&] { done.push_back("last"); });
  request.hook()();
  EXPECT_EQ(done, (std::vector<std::string>{"stop", "first", "last"}));
}

// The workbench runs the hook on a thread nobody joins; the desktop mode must not leave (and
// take the server and the request with its stack) while that thread is still inside.
TEST(ShutdownRequest, ClosingWaitsForARequestInProgressAndEndsLaterOnes) {
  std::atomic<int> stops{0};
  std::atomic<bool> action_finished{false};
  std::promise<void> entered, release;
  auto request = std::make_unique<ShutdownRequest>([&] { ++stops; });
  request->add_action([&, released = release.get_future().share()] {
    entered.set_value();
    released.wait();
    action_finished = true;
  });
  const auto hook = request->hook();
  std::thread posted(hook);
  entered.get_future().wait();

  bool finished_when_closed = false;
  std::thread leaving([&] {
    request.reset(); // what returning from the desktop mode does
    finished_when_closed = action_finished;
  });
  release.set_value();
  leaving.join();
  posted.join();
  EXPECT_TRUE(finished_when_closed);

  // A second shutdown call after the request is gone touches nothing (AddressSanitizer would
  // report the freed request).
  hook();
  EXPECT_EQ(stops, 1);
}

} // namespace
} // namespace tellvane::launcher
