#include "support/app_paths.h"
#include "support/environment.h"
#include "support/files.h"

#if defined(__APPLE__)
#include <cstdint>
#include <mach-o/dyld.h>
#endif

namespace tellvane::app_paths {

fs::path executable_path() {
  std::error_code ec;
#if defined(__APPLE__)
  // macOS has no /proc; dyld knows where the executable was loaded from.
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string buffer(size, '\0');
  if (_NSGetExecutablePath(buffer.data(), &size) != 0) return fs::path();
  fs::path self = fs::canonical(fs::path(buffer.c_str()), ec);
#else
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
#endif
  return ec ? fs::path() : self;
}

fs::path user_data_base() {
#if defined(__APPLE__)
  return files::expand_user("~") / "Library" / "Application Support";
#else
  auto xdg = environment::get("XDG_DATA_HOME");
  if (xdg && !xdg->empty()) return files::expand_user(*xdg);
  return files::expand_user("~") / ".local" / "share";
#endif
}

} // namespace tellvane::app_paths
