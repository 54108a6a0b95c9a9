#include "launcher/instance.h"

#include "support/desktop.h"
#include "support/error.h"
#include "support/http_client.h"
#include "support/json_file.h"
#include "support/logging.h"
#include "support/net.h"

#include <fmt/format.h>

namespace tellvane::launcher {

namespace {
constexpr double kPingTimeoutSeconds = 0.6;
constexpr auto kBrowserDeadline = std::chrono::seconds(30);
constexpr auto kBrowserConnectTimeout = std::chrono::milliseconds(400);
constexpr auto kBrowserPause = std::chrono::milliseconds(300);
} // namespace

std::string workbench_url(const std::string& host, int port) {
  return "http://" + net::host_port(host, port);
}

bool is_our_instance(const std::string& base_url) {
  try {
    http::Request request;
    request.url = base_url + "/api/ping";
    request.timeout_seconds = kPingTimeoutSeconds;
    request.connect_timeout_seconds = kPingTimeoutSeconds;
    const auto response = http::perform(request);
    if (response.status != 200) return false;
    auto body = json_file::parse(response.body);
    if (!body || !body->is_object()) return false;
    auto app = body->find("app");
    return app != body->end() && app->is_string() && app->get<std::string>() == "Tellvane";
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<std::string> find_running_instance(const std::string& host, int preferred_port) {
  for (int offset = 0; offset < kPortsTried; ++offset) {
    const int port = preferred_port + offset;
    if (net::port_is_free(host, port)) return std::nullopt;
    const std::string url = workbench_url(host, port);
    if (is_our_instance(url)) return url;
  }
  return std::nullopt;
}

int choose_port(const std::string& host, int preferred_port) {
  for (int offset = 0; offset < kPortsTried; ++offset)
    if (net::port_is_free(host, preferred_port + offset)) return preferred_port + offset;
  throw Error(ErrorKind::conflict, fmt::format("在 {}~{} 范围内找不到空闲端口", preferred_port,
                                               preferred_port + kPortsTried - 1));
}

void open_browser(const std::string& url) {
  try {
    desktop::open_url(url);
  } catch (const std::exception& e) {
    logging::get("launcher")->warn("唤起浏览器失败：{}（请手动访问 {}）", e.what(), url);
  }
}

void start_browser_opener(const std::string& host, int port, const std::string& url) {
  std::thread([host, port, url] {
    const auto deadline = std::chrono::steady_clock::now() + kBrowserDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
      if (net::can_connect(host, port, kBrowserConnectTimeout)) break;
      std::this_thread::sleep_for(kBrowserPause);
    }
    open_browser(url);
  }).detach();
}

} // namespace tellvane::launcher
