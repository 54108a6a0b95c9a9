/*
 * Tests process launching: run_capture for one-shot commands with an optional timeout and options,
 * and Process for a started child whose group can be stopped. It also tests LineSplitter, which
 * turns raw pipe chunks into newline-terminated lines. A shell appears only where a test runs sh
 * itself.
 */
#include "support/process.h"

#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace tellvane {
namespace {

using namespace std::chrono_literals;

TEST(Process, CapturesBothStreamsAndExitCode) {
  // The two streams are captured separately, and the exit status comes through unchanged.
  auto result = run_capture({"sh", "-c", "printf 'out'; printf 'err' >&2; exit 3"});
  EXPECT_EQ(result.exit_code, 3);
  EXPECT_EQ(result.out, "out");
  EXPECT_EQ(result.err, "err");
  EXPECT_FALSE(result.timed_out);
}

TEST(Process, ArgumentsAreNeverInterpretedByAShell) {
  auto result = run_capture({"printf", "%s|", "a b", "$(id)", ";rm -rf /"});
  // Each argument reaches printf untouched, so spaces, command substitution and a semicolon stay
  // literal.
  EXPECT_EQ(result.out, "a b|$(id)|;rm -rf /|");
}

TEST(Process, TimeOutKillsTheWholeGroup) {
  // The grandchild would keep the pipe open for 30 s if only the direct child were killed.
  auto result = run_capture({"sh", "-c", "sleep 30 & sleep 30"}, 200ms);
  EXPECT_TRUE(result.timed_out);
  // A child killed by a signal reports that signal's number negated.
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
  auto result =
      run_capture({"sh", "-c", "printf %s \"$TELLVANE_TEST_VALUE\""}, std::nullopt, options);
  EXPECT_EQ(result.out, "中文");
}

struct SplitCase {
  const char* name;
  std::vector<std::string> chunks; // as the bytes arrive from the pipe
  std::vector<std::string> lines;
  // Default byte cap for one line; longer lines are handed on in pieces.
  std::size_t max_line = 8192;
};

class LineSplitting : public ::testing::TestWithParam<SplitCase> {};

TEST_P(LineSplitting, CutsWhereAReaderSeesALineEnd) {
  std::vector<std::string> got;
  LineSplitter splitter([&](std::string line) { got.push_back(std::move(line)); },
                        GetParam().max_line);
  for (const auto& chunk : GetParam().chunks)
    splitter.feed(chunk);
  // finish flushes any unterminated tail, which is delivered with a newline added.
  splitter.finish();
  EXPECT_EQ(got, GetParam().lines);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LineSplitting,
    ::testing::Values(
        SplitCase{"newline", {"a\nb\n"}, {"a\n", "b\n"}},
        SplitCase{"progress_with_carriage_returns",
                  {"frame=1\rframe=2\rframe=3\n"},
                  {"frame=1\n", "frame=2\n", "frame=3\n"}},
        SplitCase{"crlf_is_one_end", {"a\r\nb\r\n"}, {"a\n", "b\n"}},
        SplitCase{"crlf_split_between_reads", {"a\r", "\nb\n"}, {"a\n", "b\n"}},
        SplitCase{"blank_lines_kept", {"a\n\nb\n"}, {"a\n", "\n", "b\n"}},
        SplitCase{"unterminated_tail", {"a\nrest"}, {"a\n", "rest\n"}},
        SplitCase{"code_point_split_between_reads", {"\xe4\xb8", "\xad\n"}, {"中\n"}},
        SplitCase{"invalid_bytes_replaced", {"a\xff\n"}, {"a\xef\xbf\xbd\n"}},
        SplitCase{"long_line_in_pieces", {"abcdefghij\n"}, {"abcd\n", "efgh\n", "ij\n"}, 4},
        // 中 is three bytes: a four-byte cap never splits one.
        SplitCase{"long_line_cut_between_code_points", {"中中中\n"}, {"中\n", "中\n", "中\n"}, 4}),
    [](const auto& info) { return std::string(info.param.name); });

bool alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = content.rfind(')');
  // Signal 0 only tests existence, and a zombie still exists. So the state letter two bytes after
  // the last ')' in /proc/<pid>/stat is read, and 'Z' counts as dead. rfind is used because the
  // command name itself may contain ')'.
  return close != std::string::npos && close + 2 < content.size() && content[close + 2] != 'Z';
}

TEST(Process, StopGroupKillsWhatOutlivesItsLeader) {
  // The leader dies on SIGTERM at once; its child ignores SIGTERM and must still be gone.
  ProcessOptions options;
  options.new_process_group = true;
  options.stdout_mode = ProcessOptions::Stream::pipe;
  Process child = Process::start(
      {"sh", "-c", "sh -c 'trap \"\" TERM; echo $$; exec sleep 300' & wait"}, options);
  std::string pid_text;
  char c;
  while (::read(child.stdout_fd(), &c, 1) == 1 && c != '\n')
    pid_text += c;
  const pid_t grandchild = std::stoi(pid_text);
  ASSERT_TRUE(alive(grandchild));
  // 300 ms grace; the loop below then allows up to 2 s, 100 tries of 20 ms, for the kill to land.
  child.stop_group(300ms);
  for (int i = 0; i < 100 && alive(grandchild); ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(alive(grandchild));
  // The leader has ended, so try_wait yields its status.
  EXPECT_TRUE(child.try_wait().has_value());
}

TEST(Process, StopGroupOfAnEndedChildDoesNothing) {
  ProcessOptions options;
  options.new_process_group = true;
  Process child = Process::start({"true"}, options);
  child.wait();
  child.stop_group(3s); // must not wait out the grace period or signal a stranger
  // A later wait still returns the child's exit status 0.
  EXPECT_EQ(child.wait(), 0);
}

} // namespace
} // namespace tellvane
