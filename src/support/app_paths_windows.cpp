#include "support/app_paths.h"

#include <windows.h>
// These need the types of windows.h before them.
#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

namespace tellvane::app_paths {

fs::path executable_path() {
  // The call cuts the name to the buffer without saying how long it is: grow until it fits.
  std::wstring buffer(MAX_PATH, L'\0');
  while (true) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return fs::path();
    if (n < buffer.size()) {
      buffer.resize(n);
      return fs::path(buffer);
    }
    if (buffer.size() >= 32768) return fs::path();
    buffer.resize(buffer.size() * 2);
  }
}

fs::path user_data_base() {
  // Not %LOCALAPPDATA%: the variable may be missing or stale, the known folder is what the
  // system itself uses (and may have been moved to another drive).
  PWSTR folder = nullptr;
  fs::path base;
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &folder)))
    base = fs::path(folder);
  ::CoTaskMemFree(folder);
  return base;
}

} // namespace tellvane::app_paths
