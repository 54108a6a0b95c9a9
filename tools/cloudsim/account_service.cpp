#include "cloudsim/account_service.h"

#include "cloudsim/server.h"
#include "cloudsim/sim_context.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace cloudsim {

namespace {

struct Pairing {
  std::string device_code;
  std::string user_code;
  std::string device_name;
  std::string status = "pending"; // pending, confirmed, expired
  std::string token;
  Json user;
};

struct Revision {
  long long number = 0;
  Json files; // as pushed: env, manifest, prompt
};

// One account's cloud side; the simulator keeps one account per token.
struct Account {
  Json user;
  Json sync_enabled = nullptr;
  std::vector<Revision> revisions;

  Json current_revision() const {
    return revisions.empty() ? Json(nullptr) : Json(revisions.back().number);
  }
};

struct AccountState {
  std::mutex mutex;
  int next = 1;
  std::map<std::string, Pairing> by_device_code;
  std::map<std::string, Account> by_token;

  Pairing* by_user_code(const std::string& user_code) {
    for (auto& [code, pairing] : by_device_code)
      if (pairing.user_code == user_code) return &pairing;
    return nullptr;
  }
};

HttpReply error(int status, const std::string& code, const std::string& message,
                Json extra = Json::object()) {
  Json detail{{"code", code}, {"message", message}};
  for (const auto& [key, value] : extra.items())
    detail[key] = value;
  return HttpReply::json(status, Json{{"detail", detail}});
}

Json body_of(const HttpRequest& request) {
  Json body = Json::parse(request.body, nullptr, false);
  return body.is_object() ? body : Json::object();
}

std::string query_value(const std::string& query, const std::string& name) {
  std::size_t pos = 0;
  while (pos <= query.size()) {
    auto end = query.find('&', pos);
    if (end == std::string::npos) end = query.size();
    const std::string pair = query.substr(pos, end - pos);
    if (pair.rfind(name + "=", 0) == 0) return pair.substr(name.size() + 1);
    pos = end + 1;
  }
  return {};
}

Json config_of(const Account& account) {
  return Json{{"current_revision", account.current_revision()},
              {"revision_count", account.revisions.size()}};
}

Json cloud_files(const Json& pushed) {
  Json files = Json::object();
  for (const auto& [pushed_name, cloud_name] :
       {std::pair{"manifest", "manifest"}, {"prompt", "prompt"}, {"env", "env_safe"}})
    if (pushed.contains(pushed_name)) files[cloud_name] = Json{{"content", pushed[pushed_name]}};
  return files;
}

// The account the request's bearer token opens, or nothing.
Account* account_of(AccountState& state, const HttpRequest& request) {
  const std::string auth = request.header("Authorization");
  if (auth.rfind("Bearer ", 0) != 0) return nullptr;
  const auto found = state.by_token.find(auth.substr(7));
  return found == state.by_token.end() ? nullptr : &found->second;
}

HttpReply invalid_token() {
  return error(401, "invalid_token", "登录已失效，请重新登录");
}

HttpReply start(AccountState& state, const HttpRequest& request) {
  const Json body = body_of(request);
  if (!body.contains("device_name") || !body["device_name"].is_string())
    return error(422, "invalid_request", "device_name is required");
  std::lock_guard lock(state.mutex);
  const int n = state.next++;
  Pairing pairing;
  pairing.device_code = "device-code-" + std::to_string(n);
  pairing.user_code = "TLVN-" + std::to_string(1000 + n);
  pairing.device_name = body["device_name"].get<std::string>();
  state.by_device_code[pairing.device_code] = pairing;
  // The page lives on the service's public host; the client must move it onto the address it
  // actually talks to.
  return HttpReply::json(200, Json{{"device_code", pairing.device_code},
                                   {"user_code", pairing.user_code},
                                   {"confirm_url", "https://account.example.invalid/device?code=" +
                                                       pairing.user_code + "#confirm"},
                                   {"expires_in", 300},
                                   {"interval", 1}});
}

HttpReply poll(AccountState& state, const HttpRequest& request) {
  const Json body = body_of(request);
  std::lock_guard lock(state.mutex);
  const auto found = state.by_device_code.find(body.value("device_code", std::string()));
  if (found == state.by_device_code.end()) return error(400, "invalid_device_code", "设备码无效");
  const Pairing& pairing = found->second;
  if (pairing.status != "confirmed") return HttpReply::json(200, Json{{"status", pairing.status}});
  return HttpReply::json(
      200, Json{{"status", "confirmed"}, {"token", pairing.token}, {"user", pairing.user}});
}

HttpReply push(AccountState& state, const HttpRequest& request) {
  const Json body = body_of(request);
  std::lock_guard lock(state.mutex);
  Account* account = account_of(state, request);
  if (!account) return invalid_token();
  if (account->sync_enabled != Json(true)) return error(403, "sync_disabled", "尚未开启配置同步");
  if (body.value("schema_version", Json(nullptr)) != Json(1))
    return error(422, "invalid_request", "schema_version must be 1");
  if (!body.contains("files") || !body["files"].is_object())
    return error(422, "invalid_request", "files is required");
  const Json base = body.value("base_revision", Json(nullptr));
  if (base != account->current_revision())
    return error(409, "config_conflict", "云端配置已被其他设备更新",
                 Json{{"current_revision", account->current_revision()}});
  account->revisions.push_back(
      {static_cast<long long>(account->revisions.size()) + 1, body["files"]});
  return HttpReply::json(200, Json{{"config", config_of(*account)}});
}

HttpReply pull(AccountState& state, const HttpRequest& request) {
  std::lock_guard lock(state.mutex);
  Account* account = account_of(state, request);
  if (!account) return invalid_token();
  const std::string wanted = query_value(request.query, "revision");
  const Revision* revision = account->revisions.empty() ? nullptr : &account->revisions.back();
  if (!wanted.empty()) {
    revision = nullptr;
    for (const auto& r : account->revisions)
      if (std::to_string(r.number) == wanted) revision = &r;
    if (!revision) return error(404, "revision_not_found", "没有这个版本");
  }
  Json config = config_of(*account);
  if (revision) config["revision"] = revision->number;
  return HttpReply::json(200,
                         Json{{"config", config},
                              {"files", revision ? cloud_files(revision->files) : Json::object()}});
}

} // namespace

std::vector<std::pair<std::string, std::string>> account_endpoint_lines(const SimContext& sim) {
  return {{"TLVN_CLOUD_BASE_URL", sim.http_base()}};
}

void register_account_service(Router& router, SimContext&) {
  auto state = std::make_shared<AccountState>();
  router.http("POST", "/api/device-login/start", kAccountService,
              [state](const HttpRequest& request, int) { return start(*state, request); });
  router.http("POST", "/api/device-login/poll", kAccountService,
              [state](const HttpRequest& request, int) { return poll(*state, request); });
  router.http("GET", "/api/config/status", kAccountService,
              [state](const HttpRequest& request, int) {
                std::lock_guard lock(state->mutex);
                Account* account = account_of(*state, request);
                if (!account) return invalid_token();
                return HttpReply::json(200, Json{{"sync_enabled", account->sync_enabled},
                                                 {"config", config_of(*account)}});
              });
  router.http("POST", "/api/config/sync-enabled", kAccountService,
              [state](const HttpRequest& request, int) {
                const Json body = body_of(request);
                std::lock_guard lock(state->mutex);
                Account* account = account_of(*state, request);
                if (!account) return invalid_token();
                if (!body.contains("sync_enabled") || !body["sync_enabled"].is_boolean() ||
                    body.value("schema_version", Json(nullptr)) != Json(1))
                  return error(422, "invalid_request", "sync_enabled and schema_version 1");
                account->sync_enabled = body["sync_enabled"];
                return HttpReply::json(200, Json{{"sync_enabled", account->sync_enabled},
                                                 {"config", config_of(*account)}});
              });
  router.http("POST", "/api/config/push", kAccountService,
              [state](const HttpRequest& request, int) { return push(*state, request); });
  router.http("GET", "/api/config/pull", kAccountService,
              [state](const HttpRequest& request, int) { return pull(*state, request); });

  router.http("POST", "/_sim/account/confirm", "_sim", [state](const HttpRequest& request, int) {
    const Json body = body_of(request);
    std::lock_guard lock(state->mutex);
    Pairing* pairing = state->by_user_code(body.value("user_code", std::string()));
    if (!pairing) return HttpReply::json(404, Json{{"error", "no such user code"}});
    pairing->status = "confirmed";
    pairing->token = "tlvn-device-token-" + std::to_string(state->next++) + "-c0ffee";
    pairing->user = body.value("user", Json{{"id", "user-1"}, {"name", "测试用户"}});
    state->by_token[pairing->token] = Account{pairing->user, nullptr, {}};
    return HttpReply::json(200, Json{{"ok", true}, {"token", pairing->token}});
  });
  router.http("POST", "/_sim/account/expire", "_sim", [state](const HttpRequest& request, int) {
    const Json body = body_of(request);
    std::lock_guard lock(state->mutex);
    Pairing* pairing = state->by_user_code(body.value("user_code", std::string()));
    if (!pairing) return HttpReply::json(404, Json{{"error", "no such user code"}});
    pairing->status = "expired";
    return HttpReply::json(200, Json{{"ok", true}});
  });
  router.http("POST", "/_sim/account/revision", "_sim", [state](const HttpRequest& request, int) {
    const Json body = body_of(request);
    std::lock_guard lock(state->mutex);
    const auto found = state->by_token.find(body.value("token", std::string()));
    if (found == state->by_token.end())
      return HttpReply::json(404, Json{{"error", "no such token"}});
    auto& revisions = found->second.revisions;
    revisions.push_back(
        {static_cast<long long>(revisions.size()) + 1, body.value("files", Json::object())});
    return HttpReply::json(200, Json{{"current_revision", revisions.back().number}});
  });
  router.http("GET", "/_sim/account", "_sim", [state](const HttpRequest&, int) {
    std::lock_guard lock(state->mutex);
    Json pairings = Json::array();
    for (const auto& [code, p] : state->by_device_code)
      pairings.push_back(Json{{"device_code", p.device_code},
                              {"user_code", p.user_code},
                              {"device_name", p.device_name},
                              {"status", p.status}});
    Json accounts = Json::object();
    for (const auto& [token, account] : state->by_token) {
      Json revisions = Json::array();
      for (const auto& r : account.revisions)
        revisions.push_back(Json{{"number", r.number}, {"files", r.files}});
      accounts[token] = Json{
          {"user", account.user}, {"sync_enabled", account.sync_enabled}, {"revisions", revisions}};
    }
    return HttpReply::json(200, Json{{"pairings", pairings}, {"accounts", accounts}});
  });
  router.http("DELETE", "/_sim/account", "_sim", [state](const HttpRequest&, int) {
    std::lock_guard lock(state->mutex);
    state->by_device_code.clear();
    state->by_token.clear();
    return HttpReply::json(200, Json{{"ok", true}});
  });
}

} // namespace cloudsim
