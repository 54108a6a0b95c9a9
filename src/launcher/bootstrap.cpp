#include "launcher/bootstrap.h"

#include "launcher/user_home.h"
#include "support/app_paths.h"
#include "support/environment.h"
#include "support/logging.h"

namespace tellvane::launcher {

namespace fs = std::filesystem;

std::optional<fs::path> put_packaged_ffmpeg_on_path(const std::vector<fs::path>& places) {
  std::error_code ec;
  for (const auto& place : places) {
    const fs::path bin = place / "ffmpeg" / "bin";
    if (fs::is_regular_file(bin / "ffmpeg", ec) || fs::is_regular_file(bin / "ffmpeg.exe", ec)) {
      const std::string path = environment::get("PATH").value_or("");
      environment::set("PATH", path.empty() ? bin.string()
                                            : bin.string() + environment::PATH_SEPARATOR + path);
      return bin;
    }
  }
  return std::nullopt;
}

void log_ffmpeg_choice(const std::optional<fs::path>& ffmpeg_bin) {
  auto log = logging::get("launcher");
  if (ffmpeg_bin)
    log->info("ffmpeg 加入 PATH：{}", ffmpeg_bin->string());
  else
    log->info("未在打包目录里找到 ffmpeg，可能要确认系统已安装");
}

Bootstrapped bootstrap(const std::optional<std::string>& home_option) {
  Bootstrapped result{resolve_user_home(home_option), std::nullopt};
  environment::set("VIDEO_MAKER_HOME", result.home.string());
  result.ffmpeg_bin = put_packaged_ffmpeg_on_path(app_paths::resource_places());
  return result;
}

} // namespace tellvane::launcher
