#include "support/environment.h"
#include "support/utf16.h"

#include <cstdlib>
#include <cwchar>
#include <mutex>
#include <windows.h>

namespace tellvane::environment {

const char PATH_SEPARATOR = ';';

namespace {

std::mutex& env_mutex() {
  static std::mutex m;
  return m;
}

std::wstring wide(const std::string& text) {
  const std::u16string units = utf16::from_utf8(text);
  return std::wstring(units.begin(), units.end());
}

std::string narrow(std::wstring_view text) {
  return utf16::to_utf8(std::u16string(text.begin(), text.end()));
}

} // namespace

// The wide environment of the process is the one that holds Chinese values intact and the one
// CreateProcessW hands to children. The C runtime keeps a copy of its own, which _wputenv_s
// updates together with the process's, so std::getenv in libraries agrees.

std::optional<std::string> get(const std::string& name) {
  std::lock_guard lock(env_mutex());
  const std::wstring key = wide(name);
  std::wstring value(256, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n =
        ::GetEnvironmentVariableW(key.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < value.size()) {
      value.resize(n);
      return narrow(value);
    }
    value.resize(n);
  }
}

void set(const std::string& name, const std::string& value) {
  std::lock_guard lock(env_mutex());
  // The runtime treats an empty value as removal; the process environment can hold one.
  ::_wputenv_s(wide(name).c_str(), wide(value).c_str());
  ::SetEnvironmentVariableW(wide(name).c_str(), wide(value).c_str());
}

void unset(const std::string& name) {
  std::lock_guard lock(env_mutex());
  ::_wputenv_s(wide(name).c_str(), L"");
  ::SetEnvironmentVariableW(wide(name).c_str(), nullptr);
}

std::vector<std::string> snapshot() {
  std::lock_guard lock(env_mutex());
  std::vector<std::string> entries;
  if (wchar_t* block = ::GetEnvironmentStringsW()) {
    for (const wchar_t* p = block; *p; p += std::wcslen(p) + 1)
      // Entries such as "=C:=C:\\work" keep the current folder of each drive; they are no
      // variables of anyone's.
      if (*p != L'=') entries.push_back(narrow(p));
    ::FreeEnvironmentStringsW(block);
  }
  return entries;
}

} // namespace tellvane::environment
