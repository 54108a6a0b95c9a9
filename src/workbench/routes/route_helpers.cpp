#include "workbench/routes/route_helpers.h"

#include "support/desktop.h"
#include "support/error.h"
#include "support/text.h"
#include "workbench/http_util.h"

namespace tellvane::workbench {

namespace {

bool has_unsafe_path_characters(const std::string& value) {
  return value.find('/') != std::string::npos || value.find('\\') != std::string::npos ||
         value.find("..") != std::string::npos;
}

} // namespace

Json project_or_404(AppState& state, std::int64_t project_id) {
  auto project = state.db.get_project(project_id);
  if (!project) throw HttpError(ErrorKind::not_found, "project not found");
  return std::move(*project);
}

std::filesystem::path topic_root(const AppState& state, const Json& project) {
  return state.paths.products_dir / project.at("template").get<std::string>() /
         project.at("topic_name").get<std::string>();
}

std::string safe_template_key(const std::string& value) {
  std::string key = text::strip(value);
  if (key.empty()) throw HttpError(ErrorKind::invalid, "template is required");
  if (has_unsafe_path_characters(key))
    throw HttpError(ErrorKind::invalid, "template contains unsafe path characters");
  return key;
}

std::string safe_existing_path_segment(const std::string& value, const std::string& label) {
  if (value.empty()) throw HttpError(ErrorKind::invalid, label + " is required");
  if (has_unsafe_path_characters(value))
    throw HttpError(ErrorKind::invalid, label + " contains unsafe path characters");
  return value;
}

void open_in_file_manager(const std::filesystem::path& path) {
  if (!desktop::nearest_existing(path)) throw HttpError(ErrorKind::not_found, "folder not found");
  try {
    desktop::open_folder(path);
  } catch (const std::exception& e) {
    throw HttpError(ErrorKind::internal, std::string("无法调用文件管理器: ") + e.what());
  }
}

} // namespace tellvane::workbench
