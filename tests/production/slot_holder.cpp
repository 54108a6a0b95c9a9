// Holds production slots from a separate process, so the tests can contend for them the way
// two pipeline jobs do. Started as
//   slot_holder [--run-pipeline] slots <slot dir> <n> <release file>
//   slot_holder [--run-pipeline] video <lock file> <release file>
// It prints "locked <pid>" once it holds the slots, then keeps them until <release file> exists
// ("-": exits at once) or it is killed. "--run-pipeline" makes it look like a pipeline child of
// its own executable, for the orphan clean-up.
//   slot_holder workbench <holder arguments>
// stands in for a workbench: it starts "slot_holder --run-pipeline <holder arguments>" the way
// the job runner starts a pipeline, with its own identity recorded in the child's environment
// and the child's output on its own, then lives as long as that child does (or until killed).

#include "production/concurrency.h"
#include "support/process.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

void hold_until(const std::string& release_file) {
  if (release_file == "-") return;
  while (!std::filesystem::exists(release_file))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

} // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args.front() == "workbench") {
    args.front() = "--run-pipeline";
    args.insert(args.begin(), argv[0]);
    tellvane::ProcessOptions options;
    options.env_extra.emplace_back(tellvane::production::WORKBENCH_ENV,
                                   tellvane::production::workbench_identity());
    return tellvane::Process::start(args, options).wait();
  }
  if (!args.empty() && args.front() == "--run-pipeline") args.erase(args.begin());
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  try {
    if (args.size() == 4 && args[0] == "slots") {
      auto slots = tellvane::production::acquire_image_slots(std::stoi(args[2]), args[1]);
      std::printf("locked %d\n", static_cast<int>(::getpid()));
      std::fflush(stdout);
      hold_until(args[3]);
      return 0;
    }
    if (args.size() == 3 && args[0] == "video") {
      auto slot = tellvane::production::acquire_video_composition_slot(args[1]);
      std::printf("locked %d\n", static_cast<int>(::getpid()));
      std::fflush(stdout);
      hold_until(args[2]);
      return 0;
    }
  } catch (const std::exception& e) {
    std::printf("busy %s\n", e.what());
    return 3;
  }
  std::fprintf(stderr, "usage: slot_holder [--run-pipeline] slots|video ...\n");
  return 64;
}
