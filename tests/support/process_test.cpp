#include "support/process.h"

#include <csignal>
#include <gtest/gtest.h>

namespace tellvane {
namespace {

using namespace std::chrono_literals;

TEST(Process, CapturesBothStreamsAndExitCode) {
  auto result = run_capture({"sh", "-c", "printf 'out'; printf 'err' >&2; exit 3"});
  EXPECT_EQ(result.exit_code, 3);
  EXPECT_EQ(result.out, "out");
  EXPECT_EQ(result.err, "err");
  EXPECT_FALSE(result.timed_out);
}

TEST(Process, ArgumentsAreNeverInterpretedByAShell) {
  auto result = run_capture({"printf", "%s|", "a b", "$(id)", ";rm -rf /"});
  EXPECT_EQ(result.out, "a b|$(id)|;rm -rf /|");
}

TEST(Process, TimeOutKillsTheWholeGroup) {
  // The grandchild would keep the pipe open for 30 s if only the direct child were killed.
  auto result = run_capture({"sh", "-c", "sleep 30 & sleep 30"}, 200ms);
  EXPECT_TRUE(result.timed_out);
  EXPECT_EQ(result.exit_code, -SIGKILL);
}

TEST(Process, MissingProgramIsAnErrorNamingIt) {
  try {
    run_capture({"tellvane-no-such-program"});
    FAIL() << "expected an error";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("tellvane-no-such-program"), std::string::npos);
  }
}

TEST(Process, MergedStderrArrivesOnStdout) {
  ProcessOptions options;
  options.merge_stderr = true;
  auto result = run_capture({"sh", "-c", "echo a; echo b >&2"}, std::nullopt, options);
  EXPECT_EQ(result.out, "a\nb\n");
}

TEST(Process, ExtraEnvironmentReachesTheChild) {
  ProcessOptions options;
  options.env_extra = {{"TELLVANE_TEST_VALUE", "中文"}};
  auto result = run_capture({"sh", "-c", "printf %s \"$TELLVANE_TEST_VALUE\""}, std::nullopt, options);
  EXPECT_EQ(result.out, "中文");
}

} // namespace
} // namespace tellvane
