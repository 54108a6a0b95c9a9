#include "storage/config.h"
#include "storage/env_store.h"
#include "support/environment.h"
#include "support/files.h"
#include "support/json_file.h"
#include "support/text.h"
#include "workbench/cloud/service_checks.h"
#include "workbench/http_util.h"
#include "workbench/migration/products_migration.h"
#include "workbench/request_fields.h"
#include "workbench/routes/route_helpers.h"
#include "workbench/routes/routes.h"

#include <algorithm>
#include <fmt/format.h>
#include <map>
#include <mutex>

namespace tellvane::workbench {

namespace fs = std::filesystem;

namespace {

bool has_control_character(const std::string& value) {
  return std::any_of(value.begin(), value.end(),
                     [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

const env_store::SecretRow* row_of(const std::string& key) {
  for (const auto& row : env_store::SECRET_METADATA)
    if (row.key == key) return &row;
  return nullptr;
}

// The store ignores a value holding a line break, but answering success for a setting that was
// not written would leave the user believing it took effect. The value is never echoed: it may
// be a key.
void refuse_unwritable_values(const Json& values) {
  for (const auto& [key, value] : values.items()) {
    const auto* row = row_of(key);
    if (!row) continue;
    if (!value.is_string() && !value.is_null())
      throw HttpError(ErrorKind::validation,
                      Json::array({Json{{"type", "string_type"},
                                        {"loc", Json::array({"body", "values", key})},
                                        {"msg", "Input should be a valid string"}}}));
    if (value.is_string() && has_control_character(value.get<std::string>()))
      throw HttpError(ErrorKind::invalid,
                      fmt::format("「{}」不能包含换行或其他控制字符，请改成一行后再保存",
                                  row->label.empty() ? row->key : row->label));
    // Read leniently like every setting, a typo here would quietly run a night's batch one
    // topic at a time; the page offers only the choices, so anything else is refused.
    if (key == "BATCH_CONCURRENCY" && value.is_string() &&
        !text::is_blank(value.get<std::string>())) {
      const std::string chosen = text::strip(value.get<std::string>());
      if (std::none_of(row->options.begin(), row->options.end(),
                       [&](const env_store::SecretOption& o) { return o.value == chosen; }))
        throw HttpError(ErrorKind::invalid, "「" + row->label + "」只能是 1 到 4 之间的整数");
    }
  }
}

fs::path absolute_or_same(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::absolute(path, ec);
  return ec ? path : out.lexically_normal();
}

constexpr std::uintmax_t MEBIBYTE = 1024 * 1024;

// Puts the move back to "idle" unless the request got as far as starting it.
class RefusalResets {
public:
  explicit RefusalResets(MigrationState& state) : state_(state) {}
  ~RefusalResets() {
    if (!started_) state_.back_to_idle();
  }
  RefusalResets(const RefusalResets&) = delete;
  RefusalResets& operator=(const RefusalResets&) = delete;
  void started() { started_ = true; }

private:
  MigrationState& state_;
  bool started_ = false;
};

// Symbolic links resolved where they exist, so that a link cannot hide that the new folder
// lies inside the old one (the copy would then copy into itself).
fs::path resolved(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(path, ec);
  return ec ? path : out;
}

// The group's settings for a check: what the form holds where the user typed something,
// else what is in force. The form shows a saved key in its masked form; sent back unchanged
// it means the saved key.
std::map<std::string, std::string> values_for_check(const std::string& group,
                                                    const std::string& body_text) {
  const auto malformed = [] {
    return HttpError(ErrorKind::invalid, "请求体应为 {\"values\": {\"键\": \"值\"}}");
  };
  Json typed = Json::object();
  if (!text::is_blank(body_text)) {
    const auto body = json_file::parse(body_text);
    if (!body || !body->is_object()) throw malformed();
    if (const auto it = body->find("values"); it != body->end()) {
      if (!it->is_object()) throw malformed();
      typed = *it;
    }
  }
  std::map<std::string, std::string> out;
  for (const auto& row : env_store::SECRET_METADATA) {
    if (row.group != group) continue;
    const std::string saved = environment::get(row.key).value_or("");
    std::string value = saved;
    if (const auto it = typed.find(row.key); it != typed.end() && !it->is_null()) {
      if (!it->is_string()) throw malformed();
      const std::string entered = text::strip(it->get<std::string>());
      const bool shows_saved = row.secret && entered == env_store::mask_secret(saved);
      if (!entered.empty() && !shows_saved) value = entered;
    }
    out[row.key] = value;
  }
  return out;
}

} // namespace

void list_service_checks(RouteCall& call) {
  Json out = Json::array();
  for (const auto& check : service_checks())
    out.push_back(Json{{"group", check.group}, {"cost", check.cost}});
  send_json(call.res, 200, out);
}

void run_service_check(RouteCall& call) {
  const std::string& group = call.param("group");
  const bool known = std::any_of(service_checks().begin(), service_checks().end(),
                                 [&](const ServiceCheckInfo& c) { return c.group == group; });
  if (!known) throw HttpError(ErrorKind::not_found, "这一组设置没有连接测试");
  const auto outcome = check_service(group, values_for_check(group, call.body));
  send_json(call.res, 200, Json{{"ok", outcome->ok}, {"message", outcome->message}});
}

void get_settings(RouteCall& call) {
  send_json(call.res, 200,
            Json{{"keys", env_store::SECRET_KEYS},
                 {"metadata", env_store::secret_metadata()},
                 {"groups", env_store::secret_groups()},
                 {"status", env_store::secret_status(call.state.paths.env_file())}});
}

void save_settings(RouteCall& call) {
  const Json body = json_body(call.body);
  const auto values = body.find("values");
  if (values == body.end() || !values->is_object())
    throw HttpError(ErrorKind::validation,
                    Json::array({Json{{"type", "dict_type"},
                                      {"loc", Json::array({"body", "values"})},
                                      {"msg", "Input should be a valid dictionary"}}}));
  refuse_unwritable_values(*values);
  {
    std::lock_guard lock(call.state.env_write_mutex);
    try {
      env_store::write_env_updates(call.state.paths.env_file(), *values);
    } catch (const std::exception& e) {
      // The message names the file, never a value; a full disk keeps its kind, so the page
      // tells the user to free space rather than report a fault of the program.
      throw HttpError(kind_of(e), std::string("保存设置失败：") + e.what());
    }
    config::reload_runtime_config();
  }
  send_json(call.res, 200, Json{{"status", env_store::secret_status(call.state.paths.env_file())}});
}

void open_data_folder(RouteCall& call) {
  const fs::path home = call.state.paths.home;
  std::error_code ec;
  fs::create_directories(home / "logs", ec);
  open_in_file_manager(home);
  send_json(call.res, 200, Json{{"ok", true}, {"path", home.string()}});
}

void data_location(RouteCall& call) {
  const fs::path active = absolute_or_same(call.state.paths.products_dir);
  const fs::path default_dir = call.state.paths.home / "产物";
  const auto configured = config::read_products_override_path();

  bool unreachable = false;
  bool pending_restart = false;
  if (configured) {
    std::error_code ec;
    const bool reachable =
        fs::exists(*configured, ec) || (!ec && fs::exists(configured->parent_path(), ec));
    unreachable = ec || !reachable;
    pending_restart = !unreachable && absolute_or_same(*configured) != active;
  }
  if (call.state.migration.snapshot().value("needs_restart", false)) pending_restart = true;

  send_json(call.res, 200,
            Json{{"active_dir", active.string()},
                 {"default_dir", default_dir.string()},
                 {"configured_dir", configured ? configured->string() : ""},
                 {"is_custom", configured.has_value()},
                 {"custom_unreachable", unreachable},
                 {"size_bytes", folder_stats(active).bytes},
                 {"free_bytes", free_bytes(active)},
                 {"pending_restart", pending_restart}});
}

void data_location_status(RouteCall& call) {
  send_json(call.res, 200, call.state.migration.snapshot());
}

void migrate_data_location(RouteCall& call) {
  const std::string target = text::strip(required_string_field(json_body(call.body), "target"));
  if (target.empty()) throw HttpError(ErrorKind::invalid, "请填写新的存放目录");

  const fs::path source = absolute_or_same(call.state.paths.products_dir);
  std::error_code ec;
  fs::path base = fs::absolute(files::expand_user(target), ec);
  if (ec) throw HttpError(ErrorKind::invalid, "目标路径无效：" + ec.message());
  base = base.lexically_normal();
  if (!base.has_filename()) base = base.parent_path(); // "D:/备份/" names the same folder
  const fs::path destination = base / "产物";

  const fs::path real_source = resolved(source);
  const fs::path real_destination = resolved(destination);
  if (real_destination == real_source)
    throw HttpError(ErrorKind::invalid, "新位置与当前位置相同，无需迁移");
  if (is_within(real_destination, real_source) || is_within(real_source, real_destination))
    throw HttpError(ErrorKind::invalid,
                    "新位置不能在当前产物目录内部，也不能是它的上级目录，请换一个独立目录");

  MigrationState& migration = call.state.migration;
  migration.begin(source.string(), destination.string());
  RefusalResets refusal_resets(migration);
  // The migration lock is released before the registry's is taken: they are never nested.
  if (call.state.db.has_any_active_job())
    throw HttpError(ErrorKind::conflict, "还有任务在跑，等它们结束再迁移");
  if (call.state.content_gens.any_running())
    throw HttpError(ErrorKind::conflict, "还有脚本正在生成，等它结束再迁移");
  fs::create_directories(base, ec);
  if (ec) throw HttpError(ErrorKind::invalid, "无法在目标位置创建目录：" + ec.message());
  const std::uintmax_t total = folder_stats(source).bytes;
  const auto space = fs::space(base, ec);
  const std::uintmax_t free = ec ? 0 : space.available;
  if (total > 0 && free < total)
    throw HttpError(ErrorKind::invalid, fmt::format("目标盘剩余空间不足：需要约 {} MB，仅剩 {} MB",
                                                    total / MEBIBYTE, free / MEBIBYTE));

  migration.update(Json{{"total_bytes", total}});
  try {
    migration.start_worker([&migration, source, destination](const std::atomic<bool>& stop) {
      move_products(migration, source, destination, stop);
    });
  } catch (const std::system_error& e) {
    throw HttpError(ErrorKind::internal, std::string("无法启动迁移：") + e.what());
  }
  refusal_resets.started();
  send_json(call.res, 200,
            Json{{"ok", true},
                 {"source", source.string()},
                 {"target", destination.string()},
                 {"total_bytes", total}});
}

} // namespace tellvane::workbench
