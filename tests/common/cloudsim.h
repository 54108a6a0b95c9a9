#pragma once

// The cloud simulator as a child process on an ephemeral port, with its NAME=value lines
// ready to export, stopped again at the end; and environment variables set for one scope.

#include "common/temp_dir.h"
#include "support/environment.h"
#include "support/http_client.h"
#include "support/json_file.h"
#include "support/process.h"
#include "support/text.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tellvane::testing {

// Sets variables for one scope and restores what was there before.
class ScopedEnv {
public:
  ScopedEnv() = default;
  ScopedEnv(std::initializer_list<std::pair<std::string, std::optional<std::string>>> values) {
    for (const auto& [name, value] : values)
      set(name, value);
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        environment::set(it->first, *it->second);
      else
        environment::unset(it->first);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::string& name, const std::optional<std::string>& value) {
    saved_.emplace_back(name, environment::get(name));
    if (value)
      environment::set(name, *value);
    else
      environment::unset(name);
  }

private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The simulator as a child process.
class CloudSim {
public:
  CloudSim() : state_(std::make_unique<TempDir>()) {
    ProcessOptions options;
    options.stdout_mode = ProcessOptions::Stream::pipe;
    options.new_process_group = true;
    std::vector<std::string> argv = {CLOUDSIM_EXECUTABLE, "--port", "0", "--state-dir",
                                     state_->path().string()};
#ifdef CLOUDSIM_CACHE_DIR
    // Speech made once serves every test program of the build.
    argv.insert(argv.end(), {"--cache-dir", CLOUDSIM_CACHE_DIR});
#endif
    process_ = std::make_unique<Process>(Process::start(argv, options));
    read_until_ready();
  }

  ~CloudSim() {
    process_->signal(SIGTERM);
    if (!process_->wait_for(std::chrono::seconds(10))) {
      process_->signal(SIGKILL);
      process_->wait();
    }
  }

  CloudSim(const CloudSim&) = delete;
  CloudSim& operator=(const CloudSim&) = delete;

  const std::map<std::string, std::string>& variables() const {
    return variables_;
  }
  const std::filesystem::path& state_dir() const {
    return state_->path();
  }
  std::string base_url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
  }

  // Points this process at the simulator.
  void export_variables(ScopedEnv& env) const {
    for (const auto& [name, value] : variables_)
      env.set(name, value);
  }

  Json requests() const {
    return get("/_sim/requests")["requests"];
  }
  // Recorded connections to one service.
  std::vector<Json> requests_of(const std::string& service) const {
    std::vector<Json> out;
    for (const auto& r : requests())
      if (r["service"] == service) out.push_back(r);
    return out;
  }
  void reset() const {
    call("DELETE", "/_sim/requests", "");
    call("DELETE", "/_sim/faults", "");
  }
  void add_fault(const Json& fault) const {
    auto response = call("POST", "/_sim/faults", fault.dump());
    if (response.status != 200) throw std::runtime_error("fault refused: " + response.body);
  }
  std::optional<Json> audio_record(const std::string& sha256) const {
    auto response = call("GET", "/_sim/audio/" + sha256, "");
    if (response.status != 200) return std::nullopt;
    return json_file::parse(response.body);
  }

private:
  http::Response call(const std::string& method, const std::string& path,
                      const std::string& body) const {
    http::Request request;
    request.method = method;
    request.url = base_url() + path;
    request.body = body;
    request.timeout_seconds = 30;
    return http::perform(request);
  }
  Json get(const std::string& path) const {
    auto response = call("GET", path, "");
    auto parsed = json_file::parse(response.body);
    if (response.status != 200 || !parsed)
      throw std::runtime_error("simulator answered " + std::to_string(response.status) + ": " +
                               response.body);
    return *parsed;
  }

  void read_until_ready() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string buffer;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd pfd{process_->stdout_fd(), POLLIN, 0};
      if (::poll(&pfd, 1, 200) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(process_->stdout_fd(), chunk, sizeof chunk);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
      for (const auto& line : text::split_lines(buffer)) {
        if (line.rfind("CLOUDSIM_READY port=", 0) == 0) {
          port_ = std::stoi(line.substr(std::string("CLOUDSIM_READY port=").size()));
          for (const auto& other : text::split_lines(buffer)) {
            const auto eq = other.find('=');
            if (eq != std::string::npos && other.rfind("CLOUDSIM_READY", 0) != 0)
              variables_[other.substr(0, eq)] = other.substr(eq + 1);
          }
          return;
        }
      }
    }
    throw std::runtime_error("cloudsim did not report ready; output so far: " + buffer);
  }

  std::unique_ptr<TempDir> state_;
  std::unique_ptr<Process> process_;
  int port_ = 0;
  std::map<std::string, std::string> variables_;
};

} // namespace tellvane::testing
