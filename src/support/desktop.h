#pragma once

// What the desktop offers a program: opening addresses and folders, a tray icon and the end of
// the session. Each platform implements this small interface; Linux opens through xdg-open and
// has no tray, macOS opens through open(1) and has no tray either.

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

// A picture as rows of RGBA bytes, top row first.
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
};

// The tray's picture: the first of `files` (Windows icon files) that can be read, else `drawn`.
struct TrayIcon {
  std::vector<std::filesystem::path> files;
  RgbaImage drawn;
};

struct TrayMenuItem {
  std::string label;
  std::function<void()> action;
  bool is_default = false;
};

// A system-tray icon with a menu: a click on the icon runs the default item, the context click
// shows the menu. run() blocks until stop(), on the thread that made the tray (Windows ties the
// tray's window to it); stop() may come from any thread.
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
                                const TrayIcon& icon, std::vector<TrayMenuItem> menu);

// While it lives, the end of the user's session (log off, restart, shut down) runs `on_end`, and
// the session waits for it to return before it ends the program. On Windows a polite request to
// close the program (an installer replacing it, a task kill without force) runs it too.
class SessionEndWatch {
public:
  virtual ~SessionEndWatch() = default;
};

// Null where the end of a session reaches the program as a signal that it handles already
// (SIGTERM on POSIX); on Windows it arrives as window messages, which need a window of ours, and
// it is null there too when no window can be made (no desktop), which is logged.
std::unique_ptr<SessionEndWatch> watch_session_end(std::function<void()> on_end);

} // namespace tellvane::desktop
