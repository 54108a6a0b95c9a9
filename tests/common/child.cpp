#include "common/child.h"

#include "support/http_client.h"

#include <csignal>
#include <unistd.h>

#ifndef TELLVANE_EXECUTABLE
#define TELLVANE_EXECUTABLE "tellvane"
#endif

namespace tellvane::testing {

namespace {
ProcessOptions child_options(std::vector<std::pair<std::string, std::string>> env) {
  ProcessOptions options;
  options.stdout_mode = ProcessOptions::Stream::pipe;
  options.merge_stderr = true;
  options.new_process_group = true;
  options.env_extra = std::move(env);
  return options;
}

std::vector<std::string> with_program(const std::vector<std::string>& args) {
  std::vector<std::string> argv{TELLVANE_EXECUTABLE};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}
} // namespace

ChildRun::ChildRun(const std::vector<std::string>& args,
                   std::vector<std::pair<std::string, std::string>> env)
    : process_(Process::start(with_program(args), child_options(std::move(env)))) {
  reader_ = std::thread([this] {
    char buf[4096];
    while (true) {
      ssize_t n = ::read(process_.stdout_fd(), buf, sizeof buf);
      if (n <= 0) break;
      std::lock_guard lock(mutex_);
      output_.append(buf, static_cast<std::size_t>(n));
    }
  });
}

ChildRun::~ChildRun() {
  if (!process_.try_wait()) {
    process_.signal(SIGKILL);
    process_.wait();
  }
  reader_.join();
}

int ChildRun::wait(std::chrono::milliseconds timeout) {
  auto status = process_.wait_for(timeout);
  if (!status) {
    process_.signal(SIGKILL);
    process_.wait();
    return -1000;
  }
  return *status;
}

std::string ChildRun::output() {
  std::lock_guard lock(mutex_);
  return output_;
}

Finished run_to_end(const std::vector<std::string>& args,
                    std::vector<std::pair<std::string, std::string>> env) {
  ChildRun run(args, std::move(env));
  int status = run.wait();
  // The reader ends with the pipe; give it the moment it needs.
  for (int i = 0; i < 100 && run.output().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return {status, run.output()};
}

std::optional<std::string> wait_for_ping(const std::string& base_url,
                                         std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    try {
      http::Request request;
      request.url = base_url + "/api/ping";
      request.timeout_seconds = 2;
      auto response = http::perform(request);
      if (response.status == 200) return response.body;
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

} // namespace tellvane::testing
