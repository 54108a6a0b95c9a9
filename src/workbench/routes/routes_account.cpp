#include "storage/config.h"
#include "storage/env_store.h"
#include "storage/templates.h"
#include "support/files.h"
#include "support/logging.h"
#include "support/text.h"
#include "workbench/cloud/account_state.h"
#include "workbench/cloud/cloud_account.h"
#include "workbench/http_util.h"
#include "workbench/request_fields.h"
#include "workbench/routes/routes.h"
#include "workbench/security.h"

#include <algorithm>
#include <fmt/format.h>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace tellvane::workbench {

namespace fs = std::filesystem;

namespace {

constexpr const char* SYNC_CHANNEL_KEY = "云端同步频道";
constexpr int DEFAULT_EXPIRES_IN = 600;
constexpr int DEFAULT_INTERVAL = 3;

std::shared_ptr<spdlog::logger> account_log() {
  return logging::get("video_maker.account");
}

void require_loopback(const RouteCall& call) {
  if (!is_loopback_peer(call.req.remote_addr)) throw HttpError(ErrorKind::forbidden, "forbidden");
}

std::string token_or_401(const RouteCall& call) {
  auto account = read_account(call.state.paths.home);
  if (!account) throw HttpError(ErrorKind::unauthorized, Json{{"code", "not_logged_in"}});
  return (*account)["token"].get<std::string>();
}

HttpError cloud_failure(const cloud::CloudAccountError& e) {
  // A push conflict is the user's to resolve, not an outage: the browser asks which side wins.
  const ErrorKind kind = e.code() == "config_conflict" ? ErrorKind::conflict : ErrorKind::business;
  return HttpError(kind, Json{{"code", e.code()}, {"detail", e.message()}});
}

// Runs one call to the service, turning its failures into the workbench's answers.
template <typename Call> Json ask_cloud(Call&& call) {
  try {
    return call();
  } catch (const cloud::CloudAccountError& e) {
    throw cloud_failure(e);
  }
}

// An empty body counts as {} for the routes whose members are all optional.
Json optional_json_body(const std::string& body) {
  return text::is_blank(body) ? Json::object() : json_body(body);
}

std::optional<std::int64_t> integer_member(const Json& object, const char* name) {
  if (!object.is_object()) return std::nullopt;
  const auto found = object.find(name);
  if (found == object.end() || !found->is_number_integer()) return std::nullopt;
  return found->get<std::int64_t>();
}

std::optional<std::string> string_member(const Json& object, const char* name) {
  if (!object.is_object()) return std::nullopt;
  const auto found = object.find(name);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

void store_revision(const fs::path& home, const Json& answer) {
  if (!answer.is_object() || !answer.contains("config")) return;
  if (auto revision = integer_member(answer["config"], "current_revision"))
    update_account(home, Json{{"config_revision", *revision}});
}

// The key of a `.env` line that sets one ("export" accepted, as the shell loader accepts it);
// empty for comments, blank lines and anything else.
std::string setting_key(std::string_view line) {
  std::string trimmed = text::strip(line);
  if (trimmed.empty() || trimmed[0] == '#') return {};
  const auto eq = trimmed.find('=');
  if (eq == std::string::npos) return {};
  std::string key = text::strip(std::string_view(trimmed).substr(0, eq));
  if (key.rfind("export ", 0) == 0) key = text::strip(std::string_view(key).substr(7));
  return key;
}

bool is_plain_key(const std::string& key) {
  if (key.empty() || std::isdigit(static_cast<unsigned char>(key[0]))) return false;
  return std::all_of(key.begin(), key.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '_'; });
}

// The lines of a text with their own endings kept, so that what is not removed goes up as it was.
std::vector<std::string_view> raw_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const auto size = end == std::string_view::npos ? text.size() : end + 1;
    lines.push_back(text.substr(0, size));
    text.remove_prefix(size);
  }
  return lines;
}

std::string without_secret_lines(std::string_view env_text) {
  std::string out;
  for (std::string_view line : raw_lines(env_text))
    if (!env_store::is_secret_key(setting_key(line))) out += line;
  return out;
}

// The file's text; empty when it does not exist; 500 when it exists but cannot be read.
std::string read_existing(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return {};
  auto content = files::read_text(path);
  if (!content)
    throw HttpError(ErrorKind::internal,
                    Json{{"code", "config_read_failed"},
                         {"detail", fmt::format("无法读取 {}", path.filename().string())}});
  return *content;
}

bool is_user_channel(const templates::TemplateTable& table, const std::string& key) {
  return table.find(key) && !templates::is_builtin_template(key);
}

// Built-in channels never leave the computer: only a channel of the user's own is synchronised.
std::optional<std::string> sync_channel(const templates::TemplateTable& table) {
  const std::string preferred = config::settings()->DEFAULT_TEMPLATE;
  if (is_user_channel(table, preferred)) return preferred;
  for (const auto& channel : table.channels)
    if (!templates::is_builtin_template(channel.key)) return channel.key;
  return std::nullopt;
}

HttpError no_sync_channel() {
  return HttpError(ErrorKind::invalid,
                   Json{{"code", "no_user_template_for_sync"},
                        {"message", "没有可同步的自建频道；体验频道不会上传到云端"}});
}

std::string new_sync_channel_key(const templates::TemplateTable& table) {
  for (int n = 1;; ++n) {
    std::string key = n == 1 ? SYNC_CHANNEL_KEY : fmt::format("{}{}", SYNC_CHANNEL_KEY, n);
    std::error_code ec;
    if (!table.find(key) && !fs::exists(table.root / key, ec)) return key;
  }
}

// The cloud's setting lines, without any key of the settings table: service keys and page
// settings stay this computer's own.
std::vector<std::pair<std::string, std::string>> cloud_settings(std::string_view env_safe) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& line : text::split_lines(env_safe)) {
    const std::string key = setting_key(line);
    if (!is_plain_key(key)) continue;
    if (std::find(env_store::SECRET_KEYS.begin(), env_store::SECRET_KEYS.end(), key) !=
        env_store::SECRET_KEYS.end())
      continue;
    std::string value = text::strip(std::string_view(line).substr(line.find('=') + 1));
    auto same =
        std::find_if(out.begin(), out.end(), [&](const auto& kv) { return kv.first == key; });
    if (same != out.end())
      same->second = std::move(value);
    else
      out.emplace_back(key, std::move(value));
  }
  return out;
}

// Every line of such a key is rewritten in place, the rest appended after a blank line; comments,
// secrets and unknown keys stay as they are.
std::string merge_settings(std::string_view env_text,
                           const std::vector<std::pair<std::string, std::string>>& settings) {
  std::map<std::string, std::string> wanted(settings.begin(), settings.end());
  std::set<std::string> written;
  std::vector<std::string> lines;
  for (const auto& line : text::split_lines(env_text)) {
    const std::string key = setting_key(line);
    if (auto found = wanted.find(key); !key.empty() && found != wanted.end()) {
      lines.push_back(key + "=" + found->second);
      written.insert(key);
    } else {
      lines.push_back(line);
    }
  }
  bool separated = lines.empty() || text::is_blank(lines.back());
  for (const auto& [key, value] : settings) {
    if (written.count(key)) continue;
    if (!separated) lines.emplace_back();
    separated = true;
    lines.push_back(key + "=" + value);
  }
  return text::join(lines, "\n") + "\n";
}

// What a push sends: `.env` without its secret rows and the sync channel's two files, each only
// when it holds something. The browser's preview shows this same object, so what the user compares
// with the cloud is exactly what would go up.
struct LocalSnapshot {
  std::optional<std::string> channel;
  Json files = Json::object();
};

LocalSnapshot local_snapshot(const fs::path& home, const templates::TemplateTable& table) {
  LocalSnapshot snapshot{.channel = sync_channel(table)};
  const std::string env = without_secret_lines(read_existing(home / ".env"));
  if (!text::is_blank(env)) snapshot.files["env"] = env;
  if (!snapshot.channel) return snapshot;
  const fs::path channel_dir = table.root / *snapshot.channel;
  const std::string manifest = read_existing(channel_dir / "manifest.json");
  const std::string prompt = read_existing(channel_dir / "prompt.md");
  if (!text::is_blank(manifest)) snapshot.files["manifest"] = manifest;
  if (!text::is_blank(prompt)) snapshot.files["prompt"] = prompt;
  return snapshot;
}

void write_channel_file(const fs::path& path, const std::string& content) {
  try {
    files::write_atomic(path, content);
  } catch (const std::exception& e) {
    throw HttpError(ErrorKind::internal, std::string("写入频道文件失败：") + e.what());
  }
}

} // namespace

void account_status(RouteCall& call) {
  require_loopback(call);
  const auto account = read_account(call.state.paths.home);
  Json user = nullptr;
  bool choice_made = false;
  if (account) {
    user = account->contains("user") ? (*account)["user"] : Json::object();
    choice_made = account->value("sync_choice_made", Json(false)) == Json(true);
  }
  send_json(call.res, 200,
            Json{{"logged_in", account.has_value()},
                 {"user", user},
                 {"cloud_base", cloud::cloud_base_url()},
                 {"device_name", cloud::device_name()},
                 {"app_version", call.state.version ? Json(*call.state.version) : Json(nullptr)},
                 {"sync_choice_made", choice_made}});
}

void account_login_start(RouteCall& call) {
  require_loopback(call);
  Json answer;
  try {
    answer = cloud::start_device_login(cloud::device_name());
    if (!string_member(answer, "device_code") || !string_member(answer, "user_code"))
      throw cloud::CloudAccountError("bad_response", "服务器返回了非预期内容");
  } catch (const cloud::CloudAccountError& e) {
    account_log()->warn("account login start failed: code={} detail={}", e.code(), e.message());
    throw cloud_failure(e);
  }
  const std::string user_code = answer["user_code"].get<std::string>();
  const Json expires_in = answer.value("expires_in", Json(DEFAULT_EXPIRES_IN));
  const Json interval = answer.value("interval", Json(DEFAULT_INTERVAL));
  const std::string confirm_url =
      cloud::rebase_url(string_member(answer, "confirm_url").value_or(""), cloud::cloud_base_url());
  call.state.account_pairing.set({answer["device_code"].get<std::string>(), user_code, "start"});
  account_log()->info("account login start: user_code={} expires_in={} interval={}", user_code,
                      expires_in.dump(), interval.dump());
  send_json(call.res, 200,
            Json{{"user_code", user_code},
                 {"confirm_url", confirm_url},
                 {"expires_in", expires_in},
                 {"interval", interval}});
}

void account_login_poll(RouteCall& call) {
  require_loopback(call);
  const auto pending = call.state.account_pairing.get();
  if (!pending) return send_json(call.res, 200, Json{{"status", "idle"}});
  Json answer;
  try {
    answer = cloud::poll_device_login(pending->device_code);
  } catch (const cloud::CloudAccountError& e) {
    account_log()->warn("account login poll failed: user_code={} code={} detail={}",
                        pending->user_code, e.code(), e.message());
    throw cloud_failure(e);
  }
  const std::string status = string_member(answer, "status").value_or("");
  if (call.state.account_pairing.note_status(pending->device_code, status))
    account_log()->info("account login poll: user_code={} status={}", pending->user_code, status);

  const auto token = string_member(answer, "token");
  if (status == "confirmed" && token && !token->empty()) {
    Json user =
        answer.contains("user") && answer["user"].is_object() ? answer["user"] : Json::object();
    try {
      write_account(call.state.paths.home, Json{{"token", *token}, {"user", user}});
    } catch (const std::exception& e) {
      throw HttpError(ErrorKind::internal, std::string("无法保存账号文件：") + e.what());
    }
    const Json id = user.value("id", Json(nullptr));
    account_log()->info("account login confirmed: user_code={} user_id={}", pending->user_code,
                        id.is_string() ? id.get<std::string>() : id.dump());
    call.state.account_pairing.clear();
    return send_json(call.res, 200, Json{{"status", "confirmed"}, {"user", user}});
  }
  if (status == "idle" || status == "expired") {
    call.state.account_pairing.clear();
    return send_json(call.res, 200, Json{{"status", "expired"}});
  }
  send_json(call.res, 200, Json{{"status", "pending"}});
}

void account_config_status(RouteCall& call) {
  require_loopback(call);
  const std::string token = token_or_401(call);
  send_json(call.res, 200, ask_cloud([&] { return cloud::config_status(token); }));
}

void account_sync_enabled(RouteCall& call) {
  require_loopback(call);
  const std::string token = token_or_401(call);
  const Json body = json_body(call.body);
  const auto enabled = body.find("sync_enabled");
  if (enabled == body.end() || !enabled->is_boolean())
    throw HttpError(
        ErrorKind::validation,
        Json::array({Json{{"type", enabled == body.end() ? "missing" : "bool_type"},
                          {"loc", Json::array({"body", "sync_enabled"})},
                          {"msg", enabled == body.end() ? "Field required"
                                                        : "Input should be a valid boolean"}}}));
  const Json answer =
      ask_cloud([&] { return cloud::set_config_sync(token, enabled->get<bool>()); });
  update_account(call.state.paths.home, Json{{"sync_choice_made", true}});
  send_json(call.res, 200, answer);
}

void account_config_push(RouteCall& call) {
  require_loopback(call);
  const std::string token = token_or_401(call);
  const Json body = optional_json_body(call.body);
  const fs::path& home = call.state.paths.home;
  const auto snapshot = local_snapshot(home, *templates::current_table());
  if (!snapshot.channel) throw no_sync_channel();
  if (snapshot.files.empty())
    throw HttpError(ErrorKind::invalid, Json{{"code", "empty_local_config"}});

  std::optional<std::int64_t> base = nullable_int_field(body, "base_revision");
  if (!base)
    if (auto account = read_account(home)) base = integer_member(*account, "config_revision");
  const Json answer = ask_cloud([&] { return cloud::push_config(token, base, snapshot.files); });
  store_revision(home, answer);
  send_json(call.res, 200, answer);
}

// This computer's side of the pull preview. It needs no account: nothing leaves the computer.
void account_config_local(RouteCall& call) {
  require_loopback(call);
  const auto snapshot = local_snapshot(call.state.paths.home, *templates::current_table());
  send_json(call.res, 200,
            Json{{"channel", snapshot.channel ? Json(*snapshot.channel) : Json(nullptr)},
                 {"files", snapshot.files}});
}

void account_config_pull(RouteCall& call) {
  require_loopback(call);
  const std::string token = token_or_401(call);
  std::optional<std::int64_t> revision;
  if (call.req.has_param("revision")) revision = int_query(call.req, "revision", 0);
  send_json(call.res, 200, ask_cloud([&] { return cloud::pull_config(token, revision); }));
}

void account_apply_cloud(RouteCall& call) {
  require_loopback(call);
  const std::string token = token_or_401(call);
  const Json body = optional_json_body(call.body);
  const std::optional<std::int64_t> revision = nullable_int_field(body, "revision");
  const fs::path& home = call.state.paths.home;
  const Json answer = ask_cloud([&] { return cloud::pull_config(token, revision); });
  const Json files = answer.is_object() && answer.contains("files") && answer["files"].is_object()
                         ? answer["files"]
                         : Json::object();
  auto content_of = [&](const char* name) -> std::optional<std::string> {
    return files.contains(name) ? string_member(files[name], "content") : std::nullopt;
  };

  // Manifest, prompt, then settings: a failure part-way leaves `.env` as it was.
  const auto table = templates::current_table();
  const auto user_channel = sync_channel(*table);
  const std::string channel = user_channel ? *user_channel : new_sync_channel_key(*table);
  if (auto manifest = content_of("manifest"))
    write_channel_file(table->root / channel / "manifest.json", *manifest);
  if (auto prompt = content_of("prompt"))
    write_channel_file(table->root / channel / "prompt.md", *prompt);
  if (auto env_safe = content_of("env_safe")) {
    const auto settings = cloud_settings(*env_safe);
    if (!settings.empty()) {
      std::lock_guard lock(call.state.env_write_mutex);
      const fs::path env_path = home / ".env";
      // A `.env` that exists but cannot be read must not be replaced by the cloud's lines
      // alone: its service keys would be lost.
      const std::string current = read_existing(env_path);
      try {
        // `.env` holds the service keys: it stays readable by the owner only.
        files::write_atomic(env_path, merge_settings(current, settings),
                            fs::perms::owner_read | fs::perms::owner_write);
      } catch (const std::exception& e) {
        throw HttpError(ErrorKind::internal, std::string("保存设置失败：") + e.what());
      }
      config::reload_runtime_config();
    }
  }
  templates::reload_templates();
  store_revision(home, answer);
  const Json config =
      answer.is_object() && answer.contains("config") && answer["config"].is_object()
          ? answer["config"]
          : Json::object();
  send_json(call.res, 200, Json{{"ok", true}, {"config", config}});
}

void account_logout(RouteCall& call) {
  require_loopback(call);
  remove_account(call.state.paths.home);
  call.state.account_pairing.clear();
  send_json(call.res, 200, Json{{"ok", true}});
}

} // namespace tellvane::workbench
