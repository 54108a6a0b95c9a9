// libFuzzer target for what the image services, the cloud account and the services behind the
// settings page's key checks answer over HTTP. A
// loopback server in this process plays the service: the input picks the client and scripts the
// service's answers, one per request, so a task that is submitted, polled and downloaded meets a
// different answer at each step. Whatever comes back, a client either returns a usable result or
// fails with the program's own error type; it never passes a library's exception on, and never
// puts the key or the device token into a message the user sees.

#include "fuzz_support.h"
#include "production/retry_budget.h"
#include "storage/config.h"
#include "support/error.h"
#include "visuals/images/image_apiyi.h"
#include "visuals/images/image_check.h"
#include "visuals/images/image_shengsuanyun.h"
#include "visuals/images/image_volcengine.h"
#include "workbench/cloud/cloud_account.h"
#include "workbench/cloud/service_checks.h"

#include <cstdlib>
#include <deque>
#include <httplib.h>
#include <map>
#include <mutex>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace cloud = tellvane::workbench::cloud;
namespace visuals = tellvane::visuals;
using tellvane::fuzz::check;

constexpr const char* kKey = "fuzz-service-key-7f3a";
constexpr const char* kToken = "fuzz-device-token-51c9";
// Stands for the server's own address in an answer, so a scripted answer can name a picture to
// download from it.
constexpr std::string_view kHere = "@@";

// A 2x2 PNG.
std::string tiny_png() {
  static const std::string png = [] {
    const unsigned char bytes[] = {
        0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44,
        0x52, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 0x08, 0x02, 0x00, 0x00, 0x00, 0xfd,
        0xd4, 0x9a, 0x73, 0x00, 0x00, 0x00, 0x10, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8,
        0xcf, 0xc0, 0x00, 0x44, 0x0c, 0x10, 0x0a, 0x00, 0x1f, 0xee, 0x03, 0xfd, 0x8b, 0x5f, 0x14,
        0xd4, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
    return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
  }();
  return png;
}

// The scripted service: each request takes the next answer; none left is a 500.
class ScriptedService {
public:
  ScriptedService() {
    server_.set_keep_alive_max_count(1000);
    const auto answer = [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      if (answers_.empty()) {
        res.status = 500;
        res.set_content("{}", "application/json");
        return;
      }
      auto [status, body] = std::move(answers_.front());
      answers_.pop_front();
      res.status = status;
      res.set_content(body, "application/json");
    };
    // A picture that is always there, for answers that name one to download; any other
    // address takes the next scripted answer like the service's own calls.
    server_.Get("/picture.png", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(tiny_png(), "image/png");
    });
    server_.Get(".*", answer);
    server_.Post(".*", answer);
    server_.Put(".*", answer);
    port_ = server_.bind_to_any_port("127.0.0.1");
    check(port_ > 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ScriptedService() {
    server_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Each part is an answer: "<3-digit status> <body>" or, without a status, a 200 with the part.
  void script(const std::vector<std::string_view>& parts) {
    std::lock_guard lock(mutex_);
    answers_.clear();
    for (auto part : parts) {
      int status = 200;
      if (part.size() >= 4 && part[3] == ' ' && part[0] >= '1' && part[0] <= '5' &&
          std::isdigit(static_cast<unsigned char>(part[1])) &&
          std::isdigit(static_cast<unsigned char>(part[2]))) {
        status = std::stoi(std::string(part.substr(0, 3)));
        part.remove_prefix(4);
      }
      std::string body(part);
      for (auto at = body.find(kHere); at != std::string::npos;
           at = body.find(kHere, at + base().size()))
        body.replace(at, kHere.size(), base());
      answers_.emplace_back(status, std::move(body));
    }
  }

private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::deque<std::pair<int, std::string>> answers_;
};

ScriptedService& service() {
  static ScriptedService* instance = [] {
    auto* s = new ScriptedService(); // lives for the process: the server thread must not outlive it
    const std::string base = s->base();
    ::setenv("ARK_BASE_URL", (base + "/ark").c_str(), 1);
    ::setenv("APIYI_BASE_URL", (base + "/apiyi").c_str(), 1);
    ::setenv("SSY_BASE_URL", (base + "/ssy").c_str(), 1);
    ::setenv("TLVN_CLOUD_BASE_URL", base.c_str(), 1);
    ::setenv("DEEPSEEK_BASE_URL", (base + "/deepseek").c_str(), 1);
    ::setenv("TAVILY_SEARCH_URL", (base + "/search").c_str(), 1);
    ::setenv("DOUBAO_SEARCH_URL", (base + "/doubao").c_str(), 1);
    ::setenv("APIYI_API_KEY", kKey, 1);
    ::setenv("SSY_API_KEY", kKey, 1);
    // Anything the answers point at beyond this machine goes nowhere.
    ::setenv("http_proxy", "http://127.0.0.1:9", 1);
    ::setenv("https_proxy", "http://127.0.0.1:9", 1);
    // A home of its own with one channel, so the settings come from this environment alone.
    const fs::path home = tellvane::fuzz::scratch_dir() / "home";
    fs::create_directories(home / "模板文件" / "频道");
    tellvane::fuzz::write_input(home / "模板文件" / "频道" / "manifest.json",
                                R"({"release_tags": "#t"})");
    tellvane::fuzz::write_input(home / "模板文件" / "频道" / "prompt.md", "# 频道\n");
    ::setenv("VIDEO_MAKER_HOME", home.c_str(), 1);
    tellvane::config::load();
    return s;
  }();
  return *instance;
}

// The program's own failure: a message for the user that gives no secret away — unless the
// service itself wrote it into an answer, which a message may quote.
void check_failure(const tellvane::Error& e, std::string_view answers) {
  const std::string message = e.what();
  check(!message.empty());
  for (std::string_view secret : {kKey, kToken})
    check(message.find(secret) == std::string::npos ||
          answers.find(secret) != std::string_view::npos);
}

template <typename Client> void run(std::string_view answers, Client&& client) {
  try {
    client();
  } catch (const tellvane::Error& e) {
    check_failure(e, answers);
  }
  // Any other exception escapes to libFuzzer, which reports it with the input.
}

void check_picture(const fs::path& written) {
  check(visuals::is_readable_image(written));
  std::error_code ec;
  fs::remove(written, ec);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  ScriptedService& server = service();
  const auto input = tellvane::fuzz::as_text(data + 1, size - 1);
  server.script(tellvane::fuzz::split_parts(input, 6));
  // A fresh budget for every input, as every production run has.
  tellvane::production::ProductionRun budget;
  const fs::path picture = tellvane::fuzz::scratch_dir() / "images" / "s_01.png";

  switch (data[0] % 10) {
  case 0:
    run(input, [] {
      const auto result = visuals::ark_generate_image(
          {.api_key = kKey, .model = "m", .prompt = "灯塔", .size = "2560x1440"});
      check(!result.png.empty());
    });
    break;
  case 1:
  case 2:
    // The REST tier answers with an address, the standard tier inline.
    run(input, [&] {
      check_picture(visuals::generate_image_apiyi(
          "灯塔", picture, "1536x864", data[0] % 9 == 1 ? "gpt-image-2-all" : "gpt-image-2",
          {.second = std::chrono::milliseconds(0)}));
    });
    break;
  case 3:
    run(input, [&] {
      check_picture(visuals::generate_image_ssy("灯塔", picture, "low", "1920x1080", "scene",
                                                {.limit = std::chrono::milliseconds(30),
                                                 .pause = std::chrono::milliseconds(0),
                                                 .jitter = std::chrono::milliseconds(0),
                                                 .second = std::chrono::milliseconds(0)}));
    });
    break;
  case 4:
    run(input, [] { (void)cloud::start_device_login("我的电脑"); });
    break;
  case 5:
    run(input, [] { (void)cloud::poll_device_login("device-code"); });
    break;
  case 6:
    run(input, [] { (void)cloud::config_status(kToken); });
    break;
  case 7:
    run(input, [] {
      (void)cloud::push_config(kToken, 3, tellvane::Json{{"prompt.md", "# 频道\n"}});
    });
    break;
  case 8:
    run(input, [] { (void)cloud::pull_config(kToken, std::nullopt); });
    break;
  case 9: {
    // A check answers every failure as its outcome, and never with the key, even when the
    // service quotes it back.
    const auto& checks = tellvane::workbench::service_checks();
    const std::string group(checks[(data[0] / 10) % checks.size()].group);
    std::map<std::string, std::string> values = {{"DEEPSEEK_API_KEY", kKey},
                                                 {"TAVILY_API_KEY", kKey},
                                                 {"DOUBAO_SEARCH_API_KEY", kKey},
                                                 {"APIYI_API_KEY", kKey},
                                                 {"SSY_API_KEY", kKey}};
    const auto outcome = tellvane::workbench::check_service(group, values);
    check(outcome.has_value());
    check(!outcome->message.empty());
    check(outcome->message.find(kKey) == std::string::npos);
    break;
  }
  }
  return 0;
}
