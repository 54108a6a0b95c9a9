#include "storage/project_file.h"
#include "storage/templates.h"
#include "storage/topic_folders.h"
#include "support/regex.h"
#include "support/text.h"
#include "support/time_util.h"
#include "workbench/content/project_content.h"
#include "workbench/content/topic_files.h"
#include "workbench/http_util.h"
#include "workbench/jobs/job_manager.h"
#include "workbench/request_fields.h"
#include "workbench/routes/route_helpers.h"
#include "workbench/routes/routes.h"

#include <array>
#include <fmt/format.h>
#include <set>

namespace tellvane::workbench {

namespace fs = std::filesystem;

namespace {

// Deep output paths under a longer name would pass the Windows path-length limit.
constexpr std::size_t MAX_TOPIC_NAME_CHARS = 60;
constexpr double TRASH_RETENTION_SECONDS = 604800; // 7 days
constexpr const char* DEFAULT_TEMPLATE = "青简人物志";

// Characters Windows refuses in file names, each replaced by its full-width form.
constexpr std::array<std::pair<char, std::string_view>, 7> RESERVED_CHARACTERS = {{
    {':', "："},
    {'*', "＊"},
    {'?', "？"},
    {'"', "＂"},
    {'<', "＜"},
    {'>', "＞"},
    {'|', "｜"},
}};

bool is_reserved_device_name(std::string_view stem) {
  const std::string upper = text::ascii_upper(stem);
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  return upper.size() == 4 && (upper.rfind("COM", 0) == 0 || upper.rfind("LPT", 0) == 0) &&
         upper[3] >= '1' && upper[3] <= '9';
}

bool has_unsafe_path_characters(std::string_view name) {
  return name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
         name.find("..") != std::string_view::npos;
}

// A topic name that is one safe folder name on every desktop system.
std::string clean_topic_name(const std::string& raw) {
  std::string name = text::strip(raw);
  if (name.empty()) throw HttpError(ErrorKind::invalid, "topic_name is required");
  if (has_unsafe_path_characters(name))
    throw HttpError(ErrorKind::invalid, "topic_name contains unsafe path characters");
  std::string cleaned;
  for (std::size_t pos = 0; pos < name.size();) {
    const char32_t cp = text::next_code_point(name, pos);
    if (cp < 32) continue;
    auto reserved = std::find_if(RESERVED_CHARACTERS.begin(), RESERVED_CHARACTERS.end(),
                                 [cp](const auto& entry) { return char32_t(entry.first) == cp; });
    if (reserved != RESERVED_CHARACTERS.end())
      cleaned += reserved->second;
    else
      text::append_utf8(cleaned, cp);
  }
  while (!cleaned.empty() && (cleaned.back() == '.' || cleaned.back() == ' '))
    cleaned.pop_back();
  const auto dot = cleaned.find('.');
  if (is_reserved_device_name(std::string_view(cleaned).substr(0, dot)))
    cleaned.insert(dot == std::string::npos ? cleaned.size() : dot, "_");
  if (cleaned.empty()) throw HttpError(ErrorKind::invalid, "topic_name is required");
  // Dropped control characters must not have joined dots into a parent step.
  if (has_unsafe_path_characters(cleaned))
    throw HttpError(ErrorKind::invalid, "topic_name contains unsafe path characters");
  if (text::cp_length(cleaned) > MAX_TOPIC_NAME_CHARS)
    throw HttpError(ErrorKind::invalid,
                    fmt::format("主题名过长（≤ {} 字）：请用简短选题词，避免 Windows 路径超长"
                                "（WinError 206）导致成片写盘失败。",
                                MAX_TOPIC_NAME_CHARS));
  return cleaned;
}

// The name with the first free number: "话题" → "话题2", "话题2" → "话题3" when that is free.
std::string suggest_topic_name(const std::string& name, const std::set<std::string>& taken) {
  // The stem keeps everything before the trailing digits; a name of digits only is its own stem.
  static const Regex trailing_digits(R"(^(.*\D)\d+$)", Regex::dot_all);
  const auto match = trailing_digits.full_match(name);
  const std::string stem = match ? match->group(1) : name;
  for (int n = 2;; ++n) {
    std::string candidate = stem + std::to_string(n);
    if (taken.count(candidate)) continue;
    if (text::cp_length(candidate) > MAX_TOPIC_NAME_CHARS)
      throw HttpError(
          ErrorKind::invalid,
          fmt::format("自动序号后的主题名过长（≤ {} 字），请缩短选题词。", MAX_TOPIC_NAME_CHARS));
    return candidate;
  }
}

Json records(const std::vector<db::Record>& rows) {
  Json out = Json::array();
  for (const auto& row : rows)
    out.push_back(row);
  return out;
}

std::int64_t id_of(const Json& project) {
  return project.at("id").get<std::int64_t>();
}

// A folder name stored in a row that could not be one folder inside the products folder; the
// purge deletes recursively and must never act on anything else.
bool is_single_folder_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && !has_unsafe_path_characters(name);
}

} // namespace

void list_projects(RouteCall& call) {
  send_json(call.res, 200, call.state.project_list());
}

void create_project(RouteCall& call) {
  const Json body = json_body(call.body);
  const std::string raw_name = required_string_field(body, "topic_name");
  const std::string template_key = string_field(body, "template", DEFAULT_TEMPLATE);
  const std::string brief = string_field(body, "brief", "");
  call.state.migration.guard_not_migrating();

  const std::string topic = clean_topic_name(raw_name);
  const std::string channel = templates::get_template(template_key).key;
  call.state.sync_projects_from_disk();

  auto& db = call.state.db;
  if (auto existing = db.get_project_by_identity(topic, channel, true);
      existing && !(*existing)["deleted_at"].is_null())
    throw HttpError(
        ErrorKind::conflict,
        Json{{"code", "topic_in_trash"},
             {"detail", "主题「" + topic + "」仍在回收站，请先恢复或等待清理后再创建"}});
  if (db.get_project_by_identity(topic, channel)) {
    std::set<std::string> taken;
    for (const auto& row : db.list_projects_by_template(channel))
      taken.insert(row.at("topic_name").get<std::string>());
    const std::string suggestion = suggest_topic_name(topic, taken);
    throw HttpError(ErrorKind::conflict, Json{{"code", "topic_name_exists"},
                                              {"detail", "主题「" + topic + "」在本频道已存在"},
                                              {"suggested_name", suggestion}});
  }

  const auto dirs = storage::ensure_topic_dirs(call.state.paths.products_dir, topic, channel);
  Json project = db.create_project(topic, channel);
  storage::write_project_manifest(dirs.root, topic, channel);
  write_brief(call.state.paths.products_dir, topic, channel, brief);
  send_json(call.res, 200, project);
}

void list_trash(RouteCall& call) {
  send_json(call.res, 200, records(call.state.db.list_deleted_projects()));
}

void purge_expired_trash(RouteCall& call) {
  call.state.migration.guard_not_migrating();
  auto& db = call.state.db;
  const double cutoff = time_util::now_seconds() - TRASH_RETENTION_SECONDS;
  Json purged = Json::array();
  for (const auto& project : db.list_deleted_projects_before(cutoff)) {
    const std::string topic = project.at("topic_name").get<std::string>();
    const std::string channel = project.at("template").get<std::string>();
    if (is_single_folder_name(topic) && is_single_folder_name(channel)) {
      std::error_code ec;
      fs::remove_all(topic_root(call.state, project), ec);
      if (ec)
        throw HttpError(ErrorKind::internal, "无法永久删除主题「" + topic + "」：" + ec.message());
    }
    db.delete_project_row(id_of(project));
    purged.push_back(id_of(project));
  }
  send_json(call.res, 200, Json{{"ok", true}, {"deleted", purged.size()}, {"project_ids", purged}});
}

void get_project(RouteCall& call) {
  Json project = project_or_404(call.state, call.int_param("project_id"));
  auto summary =
      content_summary(topic_root(call.state, project), project.at("template").get<std::string>());
  project["content"] = summary ? *summary : Json(nullptr);
  send_json(call.res, 200, project);
}

void trash_project(RouteCall& call) {
  call.state.migration.guard_not_migrating();
  const Json project = project_or_404(call.state, call.int_param("project_id"));
  const std::int64_t id = id_of(project);
  if (call.state.db.has_active_job(id) || call.state.content_gens.is_generating(id))
    throw HttpError(ErrorKind::conflict, "project has an active job");
  auto trashed = call.state.db.move_project_to_trash(id);
  send_json(call.res, 200,
            Json{{"ok", true}, {"deleted_at", trashed ? (*trashed)["deleted_at"] : Json(nullptr)}});
}

void restore_project(RouteCall& call) {
  call.state.migration.guard_not_migrating();
  auto project = call.state.db.get_project(call.int_param("project_id"), true);
  if (!project || (*project)["deleted_at"].is_null())
    throw HttpError(ErrorKind::not_found, "trashed project not found");
  std::error_code ec;
  if (!fs::is_directory(topic_root(call.state, *project), ec))
    throw HttpError(ErrorKind::conflict, "主题文件已不在本地，无法从回收站恢复");
  auto restored = call.state.db.restore_project(id_of(*project));
  if (!restored) throw HttpError(ErrorKind::not_found, "trashed project not found");
  send_json(call.res, 200, *restored);
}

void pin_project(RouteCall& call) {
  const bool pinned = bool_field(json_body(call.body), "pinned", true);
  call.state.migration.guard_not_migrating();
  auto project = call.state.db.set_project_pinned(call.int_param("project_id"), pinned);
  if (!project) throw HttpError(ErrorKind::not_found, "project not found");
  send_json(call.res, 200, *project);
}

void reorder_project(RouteCall& call) {
  const Json body = json_body(call.body);
  const std::int64_t target_id = required_int_field(body, "target_id");
  const std::string position = string_field(body, "position", "before");
  call.state.migration.guard_not_migrating();
  auto partition = call.state.db.reorder_project(call.int_param("project_id"), target_id, position);
  send_json(call.res, 200, Json{{"ok", true}, {"projects", records(partition)}});
}

void save_project_settings(RouteCall& call) {
  const auto tavily_topic = nullable_string_field(json_body(call.body), "tavily_topic");
  call.state.migration.guard_not_migrating();
  const Json project = project_or_404(call.state, call.int_param("project_id"));
  const auto topic = project.at("topic_name").get<std::string>();
  const auto channel = project.at("template").get<std::string>();
  const fs::path root = topic_root(call.state, project);
  storage::write_project_settings(root, topic, channel, tavily_topic);
  send_json(
      call.res, 200,
      Json{{"ok", true},
           {"tavily_topic", storage::project_tavily_topic(root, topic, channel).value_or("")}});
}

void open_project_folder(RouteCall& call) {
  call.state.migration.guard_not_migrating();
  const Json project = project_or_404(call.state, call.int_param("project_id"));
  const fs::path root = topic_root(call.state, project);
  std::error_code ec;
  fs::create_directories(root, ec);
  const std::string subpath =
      text::strip_chars(text::strip(call.req.get_param_value("subpath")), U"/\\");
  fs::path target = root;
  if (!subpath.empty()) {
    const fs::path candidate = root / subpath;
    if (lies_within(root, candidate) && fs::is_directory(candidate, ec))
      target = fs::weakly_canonical(candidate, ec);
  }
  open_in_file_manager(target);
  send_json(call.res, 200, Json{{"ok", true}, {"path", target.string()}});
}

} // namespace tellvane::workbench
