#include "launcher/bootstrap.h"

#include "launcher/user_home.h"
#include "support/app_paths.h"
#include "support/environment.h"
#include "support/logging.h"

namespace tellvane::launcher {

namespace fs = std::filesystem;

void put_packaged_ffmpeg_on_path(const std::vector<fs::path>& places) {
  auto log = logging::get("launcher");
  std::error_code ec;
  for (const auto& place : places) {
    const fs::path bin = place / "ffmpeg" / "bin";
    if (fs::is_regular_file(bin / "ffmpeg", ec) || fs::is_regular_file(bin / "ffmpeg.exe", ec)) {
      const std::string path = environment::get("PATH").value_or("");
      environment::set("PATH", path.empty() ? bin.string()
                                            : bin.string() + environment::PATH_SEPARATOR + path);
      log->info("ffmpeg 加入 PATH：{}", bin.string());
      return;
    }
  }
  log->info("未在打包目录里找到 ffmpeg，可能要确认系统已安装");
}

fs::path bootstrap(const std::optional<std::string>& home_option) {
  const fs::path home = resolve_user_home(home_option);
  environment::set("VIDEO_MAKER_HOME", home.string());
  put_packaged_ffmpeg_on_path(app_paths::resource_places());
  return home;
}

} // namespace tellvane::launcher
