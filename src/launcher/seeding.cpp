#include "launcher/seeding.h"

#include "support/files.h"
#include "support/logging.h"
#include "support/text.h"

#include <optional>

namespace tellvane::launcher {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> first_existing(const std::vector<fs::path>& places,
                                       const std::string& name) {
  std::error_code ec;
  for (const auto& place : places)
    if (fs::exists(place / name, ec)) return place / name;
  return std::nullopt;
}

std::string without_font_lines(const std::string& content) {
  std::string out;
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t nl = content.find('\n', start);
    std::size_t end = nl == std::string::npos ? content.size() : nl + 1;
    std::string_view line(content.data() + start, end - start);
    if (line.rfind("FONT_PATH=", 0) != 0 && line.rfind("FONT_BOLD_PATH=", 0) != 0) out.append(line);
    start = end;
  }
  return out;
}

} // namespace

void seed_env_file(const fs::path& home, const std::vector<fs::path>& places,
                   bool drop_font_lines) {
  auto log = logging::get("launcher");
  const fs::path target = home / ".env";
  std::error_code ec;
  if (fs::exists(fs::symlink_status(target, ec))) return;
  const auto source = first_existing(places, ".env.example");
  std::string content = "# Tellvane Studio\n";
  if (source) {
    content = files::read_text(*source).value_or(content);
    if (drop_font_lines) content = without_font_lines(content);
  }
  try {
    files::write_atomic(target, content, fs::perms::owner_read | fs::perms::owner_write);
  } catch (const std::exception& e) {
    log->warn("写入 {} 失败：{}", target.string(), e.what());
    return;
  }
  if (source) log->info("已生成 {}（来自 {}）", target.string(), source->string());
}

void seed_templates(const fs::path& home, const std::vector<fs::path>& places) {
  auto log = logging::get("launcher");
  const fs::path target = home / "模板文件";
  if (!files::is_missing_or_empty_dir(target)) return;
  const auto source = first_existing(places, "模板文件");
  if (!source) {
    log->warn("未在打包目录里找到 模板文件/，工作台首次启动可能无可用频道名");
    return;
  }
  try {
    files::copy_missing_entries(*source, target);
    log->info("已生成模板目录 {}（来自 {}）", target.string(), source->string());
  } catch (const std::exception& e) {
    log->warn("拷贝模板到 {} 失败：{}", target.string(), e.what());
  }
}

} // namespace tellvane::launcher
