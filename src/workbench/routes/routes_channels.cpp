#include "storage/templates.h"
#include "support/console.h"
#include "support/files.h"
#include "support/json_file.h"
#include "support/text.h"
#include "workbench/content/channel_form.h"
#include "workbench/entry_page.h"
#include "workbench/http_util.h"
#include "workbench/request_fields.h"
#include "workbench/routes/route_helpers.h"
#include "workbench/routes/routes.h"

#include <fmt/format.h>

namespace tellvane::workbench {

namespace fs = std::filesystem;

namespace {

fs::path channel_root() {
  return templates::current_table()->root;
}

bool has_control_character(const std::string& value) {
  return std::any_of(value.begin(), value.end(),
                     [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

// A channel key from an address or a form, safe as one folder name under 模板文件/.
std::string channel_key(const std::string& value) {
  std::string key = safe_template_key(value);
  // "." names the channel root itself, and a line break or a NUL in a folder name is never a
  // channel anyone made.
  if (key == "." || has_control_character(key))
    throw HttpError(ErrorKind::invalid, "template contains unsafe path characters");
  return key;
}

// The further rules for a key that becomes a new folder, so it stays usable on every platform.
std::string new_channel_key(const std::string& value) {
  std::string key = channel_key(value);
  if (key.find_first_of("<>:\"|?*") != std::string::npos)
    throw HttpError(ErrorKind::invalid, "频道名不能包含 < > : \" | ? * 这些字符");
  if (key.front() == '.' || key.back() == '.' || key.back() == ' ')
    throw HttpError(ErrorKind::invalid, "频道名不能以 . 开头或以 . / 空格 结尾");
  if (text::cp_length(key) > 80) throw HttpError(ErrorKind::invalid, "频道名过长（≤ 80 字）");
  return key;
}

void guard_not_builtin(const std::string& key, const std::string& action) {
  if (!templates::is_builtin_template(key) || !templates::builtin_locked()) return;
  throw HttpError(
      ErrorKind::forbidden,
      Json{{"code", "builtin_template_locked"},
           {"detail", fmt::format("「{}」是体验频道，不允许{}；如需调整请直接编辑磁盘上的 "
                                  "模板文件/<频道>/manifest.json 或 prompt.md。",
                                  key, action)}});
}

// The channel's manifest object; 404 when the folder or the file is missing, 500 when it is
// damaged.
Json existing_manifest(const fs::path& folder) {
  const fs::path file = folder / "manifest.json";
  std::error_code ec;
  if (!fs::is_directory(folder, ec) || !fs::is_regular_file(file, ec))
    throw HttpError(ErrorKind::not_found, "频道名不存在或缺 manifest.json");
  auto text = files::read_text(file);
  if (!text) throw HttpError(ErrorKind::internal, "manifest.json 解析失败：无法读取文件");
  Json manifest;
  try {
    manifest = Json::parse(*text);
  } catch (const std::exception& e) {
    throw HttpError(ErrorKind::internal, std::string("manifest.json 解析失败：") + e.what());
  }
  if (!manifest.is_object()) throw HttpError(ErrorKind::internal, "manifest.json 根节点不是对象");
  return manifest;
}

std::string with_final_newline(std::string text) {
  if (text.empty() || text.back() != '\n') text += '\n';
  return text;
}

void write_manifest(const fs::path& folder, const Json& manifest) {
  files::write_atomic(folder / "manifest.json", json_file::dump(manifest) + "\n");
}

std::string display_name(const Json& manifest, const std::string& key) {
  const auto it = manifest.find("name");
  const std::string name =
      it != manifest.end() && it->is_string() ? text::strip(it->get<std::string>()) : "";
  return name.empty() ? key : name;
}

// Built-in channels: only the voice members change; everything else stays as it is on disk.
void update_builtin_voice(RouteCall& call, const std::string& key, const Json& form) {
  const fs::path folder = channel_root() / key;
  const Json manifest = channel_form::replace_voice_settings(existing_manifest(folder), form);
  try {
    write_manifest(folder, manifest);
  } catch (const std::exception& e) {
    throw HttpError(ErrorKind::internal, std::string("写入频道失败：") + e.what());
  }
  templates::reload_templates();
  send_json(call.res, 200,
            Json{{"key", key}, {"name", display_name(manifest, key)}, {"builtin", true}});
}

void send_opened(RouteCall& call, const fs::path& folder, const std::string& key) {
  open_in_file_manager(folder);
  Json answer{{"ok", true}, {"path", folder.string()}};
  if (!key.empty()) answer["key"] = key;
  send_json(call.res, 200, answer);
}

} // namespace

// Read from disk each time: a channel folder removed (or copied in) with the file manager shows
// without a restart, and a removed one's topics can then be cleared.
void list_templates(RouteCall& call) {
  templates::reload_templates();
  send_json(call.res, 200, templates_payload());
}

void create_template(RouteCall& call) {
  const Json form = json_body(call.body);
  const std::string key = new_channel_key(required_string_field(form, "key"));
  if (templates::is_builtin_template(key))
    throw HttpError(ErrorKind::invalid, fmt::format("「{}」是体验频道名，请换一个频道名", key));
  const fs::path folder = channel_root() / key;
  std::error_code ec;
  if (fs::exists(folder, ec)) throw HttpError(ErrorKind::conflict, "频道名已存在：" + key);

  const Json manifest = channel_form::build_manifest(key, form, {});
  std::string prompt = required_string_field(form, "prompt");
  if (text::strip(prompt).empty())
    prompt = channel_form::default_prompt(manifest.at("name").get<std::string>());
  bool made = false;
  try {
    fs::create_directories(channel_root());
    // create_directory reports false for a folder that appeared since the check above: two
    // creates of one name must not share a folder, nor may the loser remove the winner's.
    if (!fs::create_directory(folder)) throw std::runtime_error("目录已存在");
    made = true;
    write_manifest(folder, manifest);
    files::write_atomic(folder / "prompt.md", with_final_newline(prompt));
  } catch (const std::exception& e) {
    std::error_code ignored;
    if (made) fs::remove_all(folder, ignored);
    throw HttpError(ErrorKind::internal, std::string("创建频道名失败：") + e.what());
  }
  templates::reload_templates();
  send_json(call.res, 200, Json{{"key", key}, {"name", manifest.at("name")}, {"builtin", false}});
}

void get_template_form(RouteCall& call) {
  const std::string key = channel_key(call.param("key"));
  const fs::path folder = channel_root() / key;
  const Json manifest = existing_manifest(folder);
  const fs::path prompt_file = folder / "prompt.md";
  std::error_code ec;
  if (!fs::exists(prompt_file, ec))
    throw HttpError(ErrorKind::not_found, "频道缺 prompt.md，请先在文件管理器里补回");
  auto prompt = files::read_text(prompt_file);
  if (!prompt) throw HttpError(ErrorKind::internal, "prompt.md 读取失败：无法读取文件");
  send_json(call.res, 200,
            channel_form::read_form(key, manifest, *prompt, templates::is_builtin_template(key)));
}

void update_template(RouteCall& call) {
  const std::string key = channel_key(call.param("key"));
  const Json form = json_body(call.body);
  if (templates::is_builtin_template(key)) return update_builtin_voice(call, key, form);
  const fs::path folder = channel_root() / key;
  const Json existing = existing_manifest(folder);
  const Json manifest = channel_form::build_manifest(key, form, {.manifest = &existing});
  const std::string prompt = required_string_field(form, "prompt");
  if (text::strip(prompt).empty()) throw HttpError(ErrorKind::invalid, "prompt.md 不能为空");
  try {
    write_manifest(folder, manifest);
    files::write_atomic(folder / "prompt.md", with_final_newline(prompt));
  } catch (const std::exception& e) {
    throw HttpError(ErrorKind::internal, std::string("写入频道失败：") + e.what());
  }
  templates::reload_templates();
  send_json(call.res, 200, Json{{"key", key}, {"name", manifest.at("name")}, {"builtin", false}});
}

void open_template_folder(RouteCall& call) {
  const std::string key = channel_key(call.param("key"));
  const fs::path folder = channel_root() / key;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) throw HttpError(ErrorKind::not_found, "频道名不存在");
  send_opened(call, folder, key);
}

void open_template_products_folder(RouteCall& call) {
  call.state.migration.guard_not_migrating();
  const std::string key = channel_key(call.param("key"));
  const fs::path folder = call.state.paths.products_dir / key;
  std::error_code ec;
  fs::create_directories(folder, ec);
  send_opened(call, folder, key);
}

void open_template_root(RouteCall& call) {
  const fs::path root = channel_root();
  std::error_code ec;
  fs::create_directories(root, ec);
  send_opened(call, root, "");
}

void clear_orphan_template(RouteCall& call) {
  call.state.migration.guard_not_migrating();
  const std::string key = channel_key(call.param("key"));
  guard_not_builtin(key, "批量清空");
  if (templates::reload_templates()->find(key))
    throw HttpError(
        ErrorKind::invalid,
        fmt::format("频道 '{}' 在 模板文件/ 里还存在，请先删除目录再清空它的剧本", key));
  const auto projects = call.state.db.list_projects_by_template(key);
  if (projects.empty())
    throw HttpError(ErrorKind::not_found, fmt::format("频道 '{}' 下没有可清理的剧本", key));
  std::vector<std::string> busy;
  for (const auto& project : projects)
    if (call.state.db.has_active_job(project.at("id").get<std::int64_t>()))
      busy.push_back(project.at("topic_name").get<std::string>());
  if (!busy.empty()) {
    const bool more = busy.size() > 3;
    busy.resize(std::min<std::size_t>(busy.size(), 3));
    throw HttpError(ErrorKind::conflict, fmt::format("还有任务在跑（{}{}），等它们结束再清",
                                                     text::join(busy, "、"), more ? "..." : ""));
  }
  // Rows before the folder: a folder that cannot be removed only wastes space, while rows
  // left behind would list topics whose files are gone.
  const int deleted = call.state.db.delete_projects_by_template(key);
  const fs::path folder = call.state.paths.products_dir / key;
  std::error_code ec;
  if (fs::exists(folder, ec)) {
    fs::remove_all(folder, ec);
    if (ec)
      console::print(
          fmt::format("[orphan-templates] 残留目录清理失败 {}: {}", folder.string(), ec.message()));
  }
  send_json(call.res, 200, Json{{"ok", true}, {"deleted", deleted}, {"key", key}});
}

} // namespace tellvane::workbench
