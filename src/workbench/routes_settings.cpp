#include "storage/config.h"
#include "storage/env_store.h"
#include "workbench/http_util.h"
#include "workbench/route_helpers.h"
#include "workbench/routes.h"

#include <algorithm>
#include <fmt/format.h>
#include <mutex>

namespace tellvane::workbench {

namespace fs = std::filesystem;

namespace {

// Two saves at once would each read the file before the other wrote it, and the later rename
// would drop the earlier save's values.
std::mutex env_write_mutex;

fs::path env_file(const AppState& state) {
  return state.paths.home / ".env";
}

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
  }
}

struct FolderStats {
  std::uintmax_t files = 0;
  std::uintmax_t bytes = 0;
};

// Files whose size cannot be read are left out of both figures; a missing folder is (0, 0).
FolderStats folder_stats(const fs::path& folder) {
  FolderStats stats;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return stats;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code entry_ec;
    if (!it->is_regular_file(entry_ec) || entry_ec) continue;
    const auto size = it->file_size(entry_ec);
    if (entry_ec) continue;
    ++stats.files;
    stats.bytes += size;
  }
  return stats;
}

// Free space of the disk holding the folder, or its parent while it does not exist yet.
std::uintmax_t free_bytes(const fs::path& folder) {
  std::error_code ec;
  const fs::path probe = fs::exists(folder, ec) ? folder : folder.parent_path();
  const auto info = fs::space(probe, ec);
  return ec ? 0 : info.available;
}

fs::path absolute_or_same(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::absolute(path, ec);
  return ec ? path : out.lexically_normal();
}

} // namespace

void get_settings(RouteCall& call) {
  send_json(call.res, 200,
            Json{{"keys", env_store::SECRET_KEYS},
                 {"metadata", env_store::secret_metadata()},
                 {"groups", env_store::secret_groups()},
                 {"status", env_store::secret_status(env_file(call.state))}});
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
    std::lock_guard lock(env_write_mutex);
    try {
      env_store::write_env_updates(env_file(call.state), *values);
    } catch (const std::exception& e) {
      // The message names the file, never a value.
      throw HttpError(ErrorKind::internal, std::string("保存设置失败：") + e.what());
    }
    config::reload_runtime_config();
  }
  send_json(call.res, 200, Json{{"status", env_store::secret_status(env_file(call.state))}});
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

} // namespace tellvane::workbench
