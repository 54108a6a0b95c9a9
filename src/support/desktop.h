#pragma once

// What the desktop offers a program: opening addresses and folders, and a tray icon. Each
// platform implements this small interface; Linux opens through xdg-open and has no tray.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tellvane::desktop {

// Opens the address in the user's default browser. Throws tellvane::Error when the opener
// program cannot be started.
void open_url(const std::string& url);

// The nearest existing folder at or above `path`, or nothing when even the root is missing.
std::optional<std::filesystem::path> nearest_existing(const std::filesystem::path& path);

// Opens the folder (or its nearest existing ancestor) in the file manager, without waiting.
// Throws tellvane::Error when no folder exists or the opener cannot be started.
void open_folder(const std::filesystem::path& path);

// Process-creation flag that keeps a child from opening a console window on Windows.
inline constexpr std::uint32_t CREATE_NO_WINDOW = 0x08000000;

struct TrayMenuItem {
  std::string label;
  std::function<void()> action;
  bool is_default = false;
};

// A system-tray icon with a menu. run() blocks on the calling thread until stop().
class Tray {
public:
  virtual ~Tray() = default;
  virtual void run() = 0;
  virtual void stop() = 0;
};

// Whether this platform has a tray facility of ours at all (Linux does not: it serves without).
bool tray_supported();

// The platform's tray, or an exception (tellvane::Error) saying why there is none; callers fall
// back to running without one. Linux desktops have no tray facility of ours.
std::unique_ptr<Tray> make_tray(const std::string& name, const std::string& tooltip,
                                std::vector<TrayMenuItem> menu);

} // namespace tellvane::desktop
