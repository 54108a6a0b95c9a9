#pragma once

#include "support/process.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tellvane::testing {

// The tellvane executable started for a test, with standard output and error merged into one
// pipe that is drained on a background thread so the child can never block on it.
class ChildRun {
public:
  ChildRun(const std::vector<std::string>& args,
           std::vector<std::pair<std::string, std::string>> env = {});
  ~ChildRun();

  // The exit status, or -1000 when it did not end in time (the child is then killed).
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  std::string output();
  Process& process() { return process_; }

private:
  Process process_;
  std::string output_;
  std::mutex mutex_;
  std::thread reader_;
};

// Runs the executable to completion.
struct Finished {
  int status;
  std::string output;
};
Finished run_to_end(const std::vector<std::string>& args,
                    std::vector<std::pair<std::string, std::string>> env = {});

// Polls GET <url>/api/ping until it answers 200 or the timeout passes; returns the body.
std::optional<std::string>
wait_for_ping(const std::string& base_url,
              std::chrono::milliseconds timeout = std::chrono::seconds(30));

} // namespace tellvane::testing
