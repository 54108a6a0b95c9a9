#include "workbench/cloud/cloud_account.h"

#include "support/environment.h"
#include "support/http_client.h"
#include "support/json_file.h"
#include "support/net.h"
#include "support/text.h"

#include <chrono>
#include <fmt/format.h>
#include <thread>
#include <utility>

namespace tellvane::workbench::cloud {

namespace {

constexpr const char* BUILTIN_BASE_URL = "https://account.tellvane.app";
constexpr int ATTEMPTS = 3;
constexpr double ATTEMPT_TIMEOUT_SECONDS = 15.0;
constexpr int SCHEMA_VERSION = 1;

struct CloudCall {
  std::string method;
  std::string path;
  std::optional<Json> body = std::nullopt;
  std::string token = {};
};

// The service's own code and message when its error body names them, as {"detail": {...}} or
// at the top level.
CloudAccountError http_failure(const http::Response& response) {
  std::string code = fmt::format("http_{}", response.status);
  std::string message;
  if (auto parsed = json_file::parse(response.body)) {
    const Json detail =
        parsed->is_object() && parsed->contains("detail") ? (*parsed)["detail"] : *parsed;
    if (detail.is_object()) {
      if (auto c = detail.find("code"); c != detail.end() && c->is_string() && !c->empty())
        code = c->get<std::string>();
      if (auto m = detail.find("message"); m != detail.end() && m->is_string())
        message = m->get<std::string>();
    }
  }
  if (message.empty()) message = fmt::format("服务器返回 {}", response.status);
  return CloudAccountError(std::move(code), std::move(message));
}

Json perform(const CloudCall& call) {
  http::Request request;
  request.method = call.method;
  request.url = cloud_base_url() + call.path;
  request.timeout_seconds = ATTEMPT_TIMEOUT_SECONDS;
  request.headers = {{"User-Agent", "Tellvane/cloud-account"}, {"Accept", "application/json"}};
  if (call.body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = call.body->dump(-1, ' ', /*ensure_ascii=*/true);
  }
  if (!call.token.empty()) request.headers.emplace_back("Authorization", "Bearer " + call.token);

  http::Response response;
  for (int attempt = 1;; ++attempt) {
    try {
      response = http::perform(request);
      break;
    } catch (const http::TransportError& e) {
      // Only a failed connection is tried again: a request whose answer did not come in time
      // may have been carried out (a pushed configuration, a new pairing), and twice is wrong.
      if (e.failure() != http::TransportFailure::connection || attempt >= ATTEMPTS)
        throw CloudAccountError("network_error", "无法连接云端：" + e.cause());
      std::this_thread::sleep_for(std::chrono::milliseconds(400 * attempt));
    }
  }
  if (response.status >= 400) throw http_failure(response);
  if (text::is_blank(response.body)) return Json::object();
  auto parsed = json_file::parse(response.body);
  if (!parsed || !text::is_valid_utf8(response.body))
    throw CloudAccountError("bad_response", "服务器返回了非预期内容");
  return *parsed;
}

// "https://host:port" of an absolute address, and where the rest starts; nothing when the
// address has no scheme or no host.
std::optional<std::pair<std::string, std::size_t>> origin_of(const std::string& url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos || scheme_end == 0) return std::nullopt;
  for (std::size_t i = 0; i < scheme_end; ++i)
    if (!std::isalnum(static_cast<unsigned char>(url[i])) && url[i] != '+' && url[i] != '-' &&
        url[i] != '.')
      return std::nullopt;
  const auto host_start = scheme_end + 3;
  auto rest = url.find_first_of("/?#", host_start);
  if (rest == std::string::npos) rest = url.size();
  if (rest == host_start) return std::nullopt;
  return std::pair{url.substr(0, rest), rest};
}

} // namespace

CloudAccountError::CloudAccountError(std::string code, std::string message)
    : Error(ErrorKind::business, message.empty() ? code : message), code_(std::move(code)),
      message_(message.empty() ? code_ : std::move(message)) {}

std::string cloud_base_url() {
  std::string base = text::strip(environment::get("TLVN_CLOUD_BASE_URL").value_or(""));
  if (base.empty()) base = BUILTIN_BASE_URL;
  while (!base.empty() && base.back() == '/')
    base.pop_back();
  return base;
}

std::string rebase_url(const std::string& url, const std::string& base) {
  const auto page = origin_of(url);
  const auto service = origin_of(base);
  if (!page || !service) return url;
  return service->first + url.substr(page->second);
}

std::string device_name() {
  const std::string name = text::strip(net::host_name());
  if (name.empty() || !text::is_valid_utf8(name)) return "我的电脑";
  return text::cp_cut(name, 60);
}

Json start_device_login(const std::string& device_name) {
  return perform({"POST", "/api/device-login/start", Json{{"device_name", device_name}}});
}

Json poll_device_login(const std::string& device_code) {
  return perform({"POST", "/api/device-login/poll", Json{{"device_code", device_code}}});
}

Json config_status(const std::string& token) {
  return perform({"GET", "/api/config/status", std::nullopt, token});
}

Json set_config_sync(const std::string& token, bool enabled) {
  return perform({"POST", "/api/config/sync-enabled",
                  Json{{"sync_enabled", enabled}, {"schema_version", SCHEMA_VERSION}}, token});
}

Json push_config(const std::string& token, std::optional<std::int64_t> base_revision,
                 const Json& files) {
  Json body{{"base_revision", nullptr}, {"schema_version", SCHEMA_VERSION}, {"files", files}};
  if (base_revision) body["base_revision"] = *base_revision;
  return perform({"POST", "/api/config/push", body, token});
}

Json pull_config(const std::string& token, std::optional<std::int64_t> revision) {
  std::string path = "/api/config/pull";
  if (revision) path += "?revision=" + std::to_string(*revision);
  return perform({"GET", path, std::nullopt, token});
}

} // namespace tellvane::workbench::cloud
