/*
 * Gives the benchmarks that produce against the cloud simulator two shared pieces. Simulator
 * starts the simulator executable as a child with realistic latency and reads its stdout until a
 * complete ready line arrives. It keeps the reported base URL and every NAME=value line, which
 * callers copy into the environment before loading configuration, and its call method sends
 * requests to the simulator's control routes, exiting the program on any failed answer.
 * lighthouse_dialogue builds the dialogue section of a podcast script from fixed lines with
 * alternating speaker tags.
 */
#pragma once

// What the benchmarks that produce against the cloud simulator share: the simulator as a child
// with realistic service delays, and the two voices of a three-minute podcast script.

#include "support/http_client.h"
#include "support/json.h"
#include "support/json_file.h"
#include "support/process.h"
#include "support/text.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <iterator>
#include <memory>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tellvane::bench {

// Exits with status 1 instead of throwing, so a broken simulator ends the whole benchmark at once.
[[noreturn]] inline void simulator_failed(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(1);
}

// The simulator as a child with realistic delays, the NAME=value lines that point Tellvane at it,
// and calls to its own control routes.
class Simulator {
public:
  // Port 0 leaves the choice of port to the simulator, which reports it in its ready line.
  explicit Simulator(const std::filesystem::path& state) {
    ProcessOptions options;
    options.stdout_mode = ProcessOptions::Stream::pipe;
    options.new_process_group = true;
    process_ =
        std::make_unique<Process>(Process::start({CLOUDSIM_EXECUTABLE, "--port", "0", "--state-dir",
                                                  state.string(), "--latency", "realistic"},
                                                 options));
    std::string buffer;
    // A 200 ms poll timeout rechecks the 60 s deadline even while the child prints nothing.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd pfd{process_->stdout_fd(), POLLIN, 0};
      if (::poll(&pfd, 1, 200) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(process_->stdout_fd(), chunk, sizeof chunk);
      // Zero or a negative count means the child closed its output or the read failed, so the wait
      // ends with a failure.
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
      // A read can end mid-line, so parsing waits until a newline follows the ready marker.
      if (buffer.find("CLOUDSIM_READY port=") == std::string::npos ||
          buffer.find('\n', buffer.find("CLOUDSIM_READY")) == std::string::npos)
        continue;
      for (const auto& line : text::split_lines(buffer)) {
        const auto eq = line.find('=');
        if (line.rfind("CLOUDSIM_READY port=", 0) == 0)
          base_url_ = "http://127.0.0.1:" + text::split(line.substr(20), " ").front();
        else if (eq != std::string::npos)
          variables_.emplace_back(line.substr(0, eq), line.substr(eq + 1));
      }
      // After this return, the child's stdout is no longer read.
      return;
    }
    simulator_failed("cloudsim did not report ready: " + buffer);
  }
  // The child gets 10 s to exit after SIGTERM before it is killed.
  ~Simulator() {
    process_->signal(SIGTERM);
    if (!process_->wait_for(std::chrono::seconds(10))) {
      process_->signal(SIGKILL);
      process_->wait();
    }
  }
  // The object owns the child process, so copies are forbidden.
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  const std::vector<std::pair<std::string, std::string>>& variables() const { return variables_; }

  // Both a status other than 200 and a body that is not JSON end the program, so callers always
  // receive parsed JSON.
  Json call(const std::string& method, const std::string& path, const std::string& body = {}) {
    http::Request request;
    request.method = method;
    request.url = base_url_ + path;
    request.body = body;
    const auto response = http::perform(request);
    auto parsed = json_file::parse(response.body);
    if (response.status != 200 || !parsed)
      simulator_failed(
          fmt::format("simulator answered {} to {}: {}", response.status, path, response.body));
    return *parsed;
  }

private:
  std::unique_ptr<Process> process_;
  std::string base_url_;
  std::vector<std::pair<std::string, std::string>> variables_;
};

// About three minutes of two voices on a lighthouse and its keeper, as the chat model would
// write them: the lines of a script's 对话脚本 section.
inline std::string lighthouse_dialogue() {
  static const char* const lines[] = {
      "今天我们聊一座海边的灯塔，它在悬崖上站了一百多年。",
      "一百多年？那它见过的风浪一定数不清。",
      "没错，最早的时候它烧的是鲸油，后来换成煤油，再后来才通了电。",
      "那每一次换灯，守塔人是不是都要重新学一遍？",
      "是的，老守塔人说，换电灯那年他整整一个月没睡好觉。",
      "为什么？电灯不是更省事吗？",
      "他怕电线被海风吹断，夜里船只就看不到光了。",
      "听起来他把这盏灯当成了自己的孩子。",
      "他确实这么说过，灯亮着，他就觉得海上的人都平安。",
      "那他一个人在岛上，平时都做些什么呢？",
      "擦镜片、记天气、修发电机，还有给路过的渔船打信号。",
      "打信号？用什么打？",
      "白天用旗子，晚上用灯的节奏，长短不同，意思也不同。",
      "就像摩尔斯电码一样？",
      "差不多，不过有些信号只有附近的渔民才看得懂。",
      "那有没有哪一次，灯塔真的救了人？",
      "有一年冬天，一艘货船在雾里迷了路，就是靠灯光找回了航道。",
      "船上的人后来来道谢了吗？",
      "船长带着全家上岛，送了他一面写着平安的锦旗。",
      "这面锦旗现在还挂在灯塔里吗？",
      "挂着呢，已经褪色了，可谁也舍不得取下来。",
      "现在灯塔都自动化了，还需要守塔人吗？",
      "大多数不需要了，但这座灯塔还留着一位志愿者，每周上岛一次。",
      "那这盏灯，应该还会继续亮下去吧。",
  };
  std::string dialogue;
  // Even indexes take the first speaker tag and odd ones the second, so the voices alternate.
  for (std::size_t i = 0; i < std::size(lines); ++i)
    dialogue += fmt::format("{}{}\n", i % 2 == 0 ? "【男】" : "【女】", lines[i]);
  return dialogue;
}

} // namespace tellvane::bench
