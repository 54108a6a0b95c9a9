#include "common/capture.h"
#include "common/temp_dir.h"
#include "production/concurrency.h"
#include "support/process.h"

#include <csignal>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tellvane::production {
namespace {

namespace fs = std::filesystem;
using tellvane::testing::capture_output;
using tellvane::testing::read_file;
using tellvane::testing::read_line;
using tellvane::testing::TempDir;
using tellvane::testing::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

const std::string kHolder = TELLVANE_SLOT_HOLDER;

std::string busy_message(int n) {
  return fmt::format("图片生成全局槽位已满（{} 路并发上限），请等正在生图的任务跑完再发起", n);
}

// A slot holder running as a separate process, reporting on its standard output.
class Holder {
public:
  explicit Holder(std::vector<std::string> args) {
    ProcessOptions options;
    options.stdout_mode = ProcessOptions::Stream::pipe;
    args.insert(args.begin(), kHolder);
    process_.emplace(Process::start(args, options));
  }
  ~Holder() {
    if (process_ && !process_->try_wait()) {
      process_->signal(SIGKILL);
      process_->wait();
    }
  }

  // The next line the holder printed, or "" when it printed none.
  std::string next_line() { return read_line(process_->stdout_fd(), pending_).value_or(""); }

  // Waits for "locked <pid>".
  bool wait_locked() { return next_line() == fmt::format("locked {}", pid()); }

  pid_t pid() const { return process_->pid(); }
  int kill_and_wait() {
    process_->signal(SIGKILL);
    return process_->wait();
  }
  int wait() { return process_->wait(); }

private:
  std::optional<Process> process_;
  std::string pending_;
};

std::string failure_of(int n, const fs::path& dir) {
  try {
    auto slots = acquire_image_slots(n, dir);
  } catch (const ImageConcurrencyError& e) {
    return e.what();
  }
  return "";
}

// --- image slots in one process ---------------------------------------------------------------

TEST(ImageSlots, ABatchTakesAllItsSlotsAndWritesItsPid) {
  TempDir tmp;
  const fs::path dir = tmp / "data/.image_slots";
  {
    auto slots = acquire_image_slots(3, dir);
    EXPECT_THAT(slots.paths(),
                ElementsAre(dir / "slot_0.lock", dir / "slot_1.lock", dir / "slot_2.lock"));
    for (const auto& p : slots.paths())
      EXPECT_EQ(read_file(p), std::to_string(::getpid()));
  }
  // Released at the end of the scope: the next batch gets them at once.
  auto again = acquire_image_slots(3, dir);
  EXPECT_EQ(again.paths().size(), 3u);
}

TEST(ImageSlots, NoSlotsMeansNothingHeld) {
  TempDir tmp;
  const fs::path dir = tmp / "slots";
  auto slots = acquire_image_slots(0, dir);
  EXPECT_THAT(slots.paths(), IsEmpty());
  EXPECT_FALSE(fs::exists(dir / "slot_0.lock"));
}

TEST(ImageSlots, TwoBatchesOfOneProcessExcludeEachOtherWhateverTheirSize) {
  TempDir tmp;
  const fs::path dir = tmp / "slots";
  auto first = acquire_image_slots(2, dir);
  const std::string held_by_me = fmt::format("（slot_0.lock 被 pid={} 占用）", ::getpid());
  EXPECT_EQ(failure_of(1, dir), busy_message(1) + held_by_me);
  EXPECT_EQ(failure_of(5, dir), busy_message(5) + held_by_me);
  // The failed batches held nothing behind: slot_2 .. slot_4 are free, and once the first
  // batch is gone everything is.
  first = ImageSlots();
  EXPECT_EQ(acquire_image_slots(5, dir).paths().size(), 5u);
}

TEST(ImageSlots, AnUnopenableSlotFileReleasesTheSlotsAlreadyTaken) {
  TempDir tmp;
  const fs::path dir = tmp / "slots";
  fs::create_directories(dir / "slot_1.lock"); // a folder where a file should be
  const std::string failure = failure_of(2, dir);
  EXPECT_THAT(failure, StartsWith("无法打开槽位文件 " + (dir / "slot_1.lock").string() + ": "));
  // slot_0 was taken first and must have been given back.
  EXPECT_EQ(acquire_image_slots(1, dir).paths().size(), 1u);
}

TEST(ImageSlots, ABusyMessageNamesOnlyALiveHolder) {
  TempDir tmp;
  const fs::path dir = tmp / "slots";
  // Held through another open file of this process, whose content claims a pid that is gone.
  fs::create_directories(dir);
  auto holder = FileLock::open(dir / "slot_0.lock");
  ASSERT_TRUE(holder.try_lock());
  holder.write_content("999999999");
  EXPECT_EQ(failure_of(1, dir), busy_message(1));
  holder.write_content("not a pid");
  EXPECT_EQ(failure_of(1, dir), busy_message(1));
}

// --- image slots across processes -------------------------------------------------------------

TEST(ImageSlotsAcrossProcesses, AHeldSlotZeroFailsEveryOtherBatchAtOnce) {
  TempDir tmp;
  const fs::path dir = tmp / "slots";
  Holder holder({"slots", dir.string(), "1", (tmp / "release").string()});
  ASSERT_TRUE(holder.wait_locked());
  const std::string held = fmt::format("（slot_0.lock 被 pid={} 占用）", holder.pid());
  for (int n : {1, 2, 5})
    EXPECT_EQ(failure_of(n, dir), busy_message(n) + held) << n;

  // A second process fails the same way instead of waiting.
  Holder second({"slots", dir.string(), "2", "-"});
  EXPECT_EQ(second.next_line(), "busy " + busy_message(2) + held);
  EXPECT_EQ(second.wait(), 3);

  write_file(tmp / "release", "");
  EXPECT_EQ(holder.wait(), 0);
  EXPECT_EQ(acquire_image_slots(2, dir).paths().size(), 2u);
}

TEST(ImageSlotsAcrossProcesses, AKilledHolderNeverBlocksTheNextBatch) {
  TempDir tmp;
  const fs::path dir = tmp / "slots";
  Holder holder({"slots", dir.string(), "3", (tmp / "never").string()});
  ASSERT_TRUE(holder.wait_locked());
  const pid_t dead = holder.pid();
  EXPECT_EQ(holder.kill_and_wait(), -SIGKILL);
  // Its id is still written in the files, but the lock went with the process.
  EXPECT_EQ(read_file(dir / "slot_0.lock"), std::to_string(dead));
  auto slots = acquire_image_slots(3, dir);
  EXPECT_EQ(read_file(dir / "slot_0.lock"), std::to_string(::getpid()));
}

// --- video composition slot -------------------------------------------------------------------

TEST(VideoCompositionSlot, ASecondCompositionQueuesOnceThenContinues) {
  TempDir tmp;
  const fs::path lock = tmp / "data/.video_composition.lock";
  Holder first({"video", lock.string(), (tmp / "release").string()});
  ASSERT_TRUE(first.wait_locked());

  Holder second({"video", lock.string(), "-"});
  EXPECT_EQ(
      second.next_line(),
      fmt::format("  [video] 另一项目正在合成视频（pid={}），当前项目已排队，完成后将自动继续 ...",
                  first.pid()));
  write_file(tmp / "release", "");
  EXPECT_EQ(first.wait(), 0);
  // Nothing else in between: the queue line came once however long the wait was.
  EXPECT_EQ(second.next_line(), "  [video] 已获得全局视频合成名额，继续合成。");
  EXPECT_TRUE(second.wait_locked());
  EXPECT_EQ(second.wait(), 0);
}

TEST(VideoCompositionSlot, AKilledComposerLeavesTheSlotFree) {
  TempDir tmp;
  const fs::path lock = tmp / "data/.video_composition.lock";
  Holder holder({"video", lock.string(), (tmp / "never").string()});
  ASSERT_TRUE(holder.wait_locked());
  holder.kill_and_wait();
  auto captured = capture_output([&] { auto slot = acquire_video_composition_slot(lock); });
  EXPECT_EQ(captured.out, ""); // taken at once, no queue line
  EXPECT_EQ(read_file(lock), std::to_string(::getpid()));
}

TEST(VideoCompositionSlot, TwoCompositionsOfOneProcessAlsoQueue) {
  TempDir tmp;
  const fs::path lock = tmp / ".video_composition.lock";
  std::optional<VideoCompositionSlot> first(acquire_video_composition_slot(lock));
  auto captured = capture_output([&] {
    std::thread second([&] { auto slot = acquire_video_composition_slot(lock); });
    // Release the first holder only once the second has said it is queueing (its line lands in
    // the capture file behind descriptor 1).
    const auto deadline = std::chrono::steady_clock::now() + tellvane::testing::kMeetingLimit;
    struct stat st {};
    while (std::chrono::steady_clock::now() < deadline && !(::fstat(1, &st) == 0 && st.st_size > 0))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    first.reset();
    second.join();
  });
  EXPECT_THAT(
      captured.out_lines(),
      ElementsAre(
          fmt::format(
              "  [video] 另一项目正在合成视频（pid={}），当前项目已排队，完成后将自动继续 ...",
              ::getpid()),
          "  [video] 已获得全局视频合成名额，继续合成。"));
}

TEST(VideoCompositionSlot, AnUnopenableLockFileIsAnError) {
  TempDir tmp;
  write_file(tmp / "data", "a file where the data folder should be");
  const fs::path lock = tmp / "data/.video_composition.lock";
  try {
    acquire_video_composition_slot(lock);
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_THAT(e.what(), StartsWith("无法打开视频合成锁文件 " + lock.string() + ": "));
  }
}

// --- orphaned pipelines -----------------------------------------------------------------------

TEST(OrphanedPipelines, AWorkbenchRecordNamesAProcessByPidAndStartTime) {
  const std::string me = workbench_identity();
  const std::string my_pid = std::to_string(::getpid());
  ASSERT_EQ(me.rfind(my_pid + ":", 0), 0u) << me;
  EXPECT_EQ(process_identity(::getpid()), me);
  const long long my_start = std::stoll(me.substr(my_pid.size() + 1));

  Process ended = Process::start({"/bin/true"});
  const pid_t ended_pid = ended.pid();
  ended.wait();
  EXPECT_EQ(process_identity(ended_pid), std::nullopt);
  EXPECT_EQ(process_identity(0), std::nullopt);

  struct Case {
    std::string record;
    bool gone;
  };
  const std::vector<Case> cases = {
      {me, false},
      // The same pid since reused by another process: the one recorded has ended.
      {fmt::format("{}:{}", my_pid, my_start + 1), true},
      {fmt::format("{}:{}", ended_pid, my_start), true},
      {"999999999:12345", true},
      // Nothing can be told from a damaged record, so nothing is known to be gone.
      {my_pid, false},
      {"", false},
      {":", false},
      {"abc:123", false},
      {"-5:123", false},
      {"0:123", false},
      {my_pid + ":", false},
      {my_pid + ":12x", false},
      {"99999999999999999999:1", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(recorded_workbench_gone(c.record), c.gone) << c.record;
}

TEST(OrphanedPipelines, OnlyOurOwnPipelinesWhoseRecordedWorkbenchEndedCount) {
  const fs::path own = "/opt/tellvane/bin/tellvane";
  const std::string live = workbench_identity();
  const std::string gone = "999999999:12345";
  struct Case {
    const char* name;
    ProcessEntry entry;
    bool orphan;
  };
  const std::vector<Case> cases = {
      {"workbench ended, adopted by process 1",
       {4242, 1, {own.string(), "--run-pipeline", "主题"}, own, gone},
       true},
      {"workbench ended, adopted by a subreaper",
       {4242, 777, {own.string(), "--run-pipeline", "主题"}, own, gone},
       true},
      {"started from an updated binary",
       {4242, 1, {"tellvane", "--run-pipeline", "t"}, fs::path(own.string() + " (deleted)"), gone},
       true},
      {"workbench alive", {4242, 777, {own.string(), "--run-pipeline", "t"}, own, live}, false},
      {"the workbench is process 1 (a container)",
       {4242, 1, {own.string(), "--run-pipeline", "t"}, own, process_identity(1)},
       false},
      {"started by hand, parent gone",
       {4242, 1, {own.string(), "--run-pipeline", "t"}, own, std::nullopt},
       false},
      {"damaged record", {4242, 1, {own.string(), "--run-pipeline", "t"}, own, "x"}, false},
      {"desktop mode", {4242, 1, {own.string(), "--no-browser"}, own, gone}, false},
      {"another program",
       {4242, 1, {"/usr/bin/python3", "--run-pipeline"}, "/usr/bin/python3", gone},
       false},
      {"no arguments (a zombie)", {4242, 1, {}, own, gone}, false},
      {"init itself", {1, 0, {own.string(), "--run-pipeline"}, own, gone}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_orphaned_pipeline(c.entry, own), c.orphan) << c.name;
}

TEST(OrphanedPipelines, ProcessListingSeesThisProcess) {
  const auto all = list_processes();
  auto self = std::find_if(all.begin(), all.end(),
                           [](const ProcessEntry& p) { return p.pid == ::getpid(); });
  ASSERT_NE(self, all.end());
  EXPECT_EQ(self->ppid, ::getppid());
  EXPECT_EQ(self->executable, fs::read_symlink("/proc/self/exe"));
  EXPECT_FALSE(self->argv.empty());
}

TEST(OrphanedPipelines, LivenessCountsNeitherBadIdsNorEndedProcesses) {
  EXPECT_TRUE(process_alive(::getpid()));
  EXPECT_FALSE(process_alive(0));
  EXPECT_FALSE(process_alive(-1));
  Process child = Process::start({"/bin/true"});
  child.wait();
  EXPECT_FALSE(process_alive(child.pid()));
}

// Starts the holder as a grandchild whose parent exits at once, the way a pipeline started by
// hand from a shell is left behind when that shell ends. Returns its stdout pipe's read end.
int start_orphaned_holder(const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  std::vector<std::string> argv = {kHolder, "--run-pipeline"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> c_argv;
  for (auto& a : argv)
    c_argv.push_back(a.data());
  c_argv.push_back(nullptr);
  const pid_t middle = ::fork();
  if (middle == 0) {
    if (::fork() == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
      ::execv(c_argv[0], c_argv.data());
      ::_exit(127);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  int status = 0;
  ::waitpid(middle, &status, 0);
  return fds[0];
}

// The pid of a "locked <pid>" line, 0 for any other line.
pid_t locked_pid(const std::string& line) {
  return line.rfind("locked ", 0) == 0 ? static_cast<pid_t>(std::stol(line.substr(7))) : 0;
}

// The orphan's pid from its "locked <pid>" line, 0 when it never got there.
pid_t orphan_pid(int out_fd) {
  std::string pending;
  const std::string first = read_line(out_fd, pending).value_or("");
  ::close(out_fd);
  return locked_pid(first);
}

// Kills, at the end of a test, the processes it left behind that are still the same processes.
class KillLeftovers {
public:
  void add(pid_t pid) {
    if (auto identity = process_identity(pid)) identities_.push_back(*identity);
  }
  ~KillLeftovers() {
    for (const auto& identity : identities_) {
      const pid_t pid = static_cast<pid_t>(std::stol(identity.substr(0, identity.find(':'))));
      if (process_identity(pid) == identity) ::kill(pid, SIGKILL);
    }
  }

private:
  std::vector<std::string> identities_;
};

// One test for every way an orphan is found or left alone, so that no two tests of this suite
// leave orphans of the same executable around at the same time (ctest runs tests in parallel).
// The stand-in workbench is the holder's "workbench" mode; killing it orphans its pipeline,
// whichever process adopts it (process 1 or a subreaper).
TEST(OrphanedPipelines, PipelinesWhoseWorkbenchEndedAreClearedAtStartUpAndWhenTheyBlockTheSlots) {
  TempDir tmp;
  KillLeftovers leftovers;
  const fs::path dir = tmp / "slots";
  Holder workbench({"workbench", "slots", dir.string(), "2", (tmp / "never").string()});
  const pid_t pipeline = locked_pid(workbench.next_line());
  ASSERT_GT(pipeline, 0);
  leftovers.add(pipeline);
  // Started by hand from a shell that has ended since: no workbench record, never an orphan.
  const pid_t by_hand = orphan_pid(
      start_orphaned_holder({"slots", (tmp / "other").string(), "1", (tmp / "never").string()}));
  ASSERT_GT(by_hand, 0);
  leftovers.add(by_hand);

  // While its workbench lives, the pipeline is left alone.
  std::vector<pid_t> terminated;
  auto captured =
      capture_output([&] { terminated = terminate_orphaned_pipelines(false, kHolder); });
  EXPECT_THAT(terminated, IsEmpty());
  EXPECT_EQ(captured.out, "");
  EXPECT_TRUE(process_alive(pipeline));

  // The workbench's start-up clean-up after the workbench died.
  workbench.kill_and_wait();
  captured = capture_output([&] { terminated = terminate_orphaned_pipelines(false, kHolder); });
  EXPECT_THAT(terminated, ElementsAre(pipeline));
  EXPECT_EQ(captured.out,
            fmt::format("  [concurrency] 已清理 1 个孤儿流水线进程 (pids=[{}])\n", pipeline));
  EXPECT_FALSE(process_alive(pipeline));
  EXPECT_TRUE(process_alive(by_hand));

  // Another batch of the same executable finds the slots held by an orphan: the orphan goes and
  // the batch gets the slots.
  Holder second_workbench({"workbench", "slots", dir.string(), "2", (tmp / "never").string()});
  const pid_t second = locked_pid(second_workbench.next_line());
  ASSERT_GT(second, 0);
  leftovers.add(second);
  second_workbench.kill_and_wait();
  Holder next({"--run-pipeline", "slots", dir.string(), "2", "-"});
  EXPECT_TRUE(next.wait_locked());
  EXPECT_EQ(next.wait(), 0);
  EXPECT_FALSE(process_alive(second));
  EXPECT_TRUE(process_alive(by_hand));
}

} // namespace
} // namespace tellvane::production
