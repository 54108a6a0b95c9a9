#include "support/desktop.h"
#include "support/error.h"
#include "support/process.h"

namespace tellvane::desktop {

namespace fs = std::filesystem;

namespace {

void open_with_system(const std::string& target) {
#if defined(__APPLE__)
  const char* opener = "open";
#else
  const char* opener = "xdg-open";
#endif
  if (!find_program(opener)) throw Error(ErrorKind::internal, std::string("找不到 ") + opener);
  spawn_detached({opener, target});
}

} // namespace

void open_url(const std::string& url) {
  open_with_system(url);
}

void open_folder(const fs::path& path) {
  auto target = nearest_existing(path);
  if (!target) throw Error(ErrorKind::not_found, "folder not found");
  open_with_system(target->string());
}

bool tray_supported() {
  return false;
}

std::unique_ptr<Tray> make_tray(const std::string&, const std::string&, const TrayIcon&,
                                std::vector<TrayMenuItem>) {
  throw Error(ErrorKind::internal, "本平台没有系统托盘");
}

std::unique_ptr<SessionEndWatch> watch_session_end(std::function<void()>) {
  return nullptr;
}

} // namespace tellvane::desktop
