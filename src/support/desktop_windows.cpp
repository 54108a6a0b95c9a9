#include "support/desktop.h"
#include "support/error.h"
#include "support/logging.h"
#include "support/text.h"
#include "support/utf16.h"

#include <cstdint>
#include <exception>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <windows.h>
// These need the types of windows.h before them.
#include <objbase.h>
#include <shellapi.h>

namespace tellvane::desktop {

namespace fs = std::filesystem;

namespace {

std::wstring wide(std::string_view text) {
  const std::u16string units = utf16::from_utf8(text);
  return std::wstring(units.begin(), units.end());
}

// ShellExecuteW may hand the call to shell extensions that need COM on the calling thread.
void shell_open(const wchar_t* verb, const std::wstring& target) {
  const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  const auto result = reinterpret_cast<INT_PTR>(
      ::ShellExecuteW(nullptr, verb, target.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (SUCCEEDED(com)) ::CoUninitialize();
  // Values up to 32 are the documented error codes.
  if (result <= 32)
    throw Error(ErrorKind::internal, "系统无法打开 " + std::to_string(static_cast<int>(result)));
}

// A window that is never shown. It is a top-level one rather than a message-only window, because
// only top-level windows hear the broadcasts we need: the end of the session, and the taskbar
// coming back after Explorer restarted.
using MessageHandler = std::function<std::optional<LRESULT>(HWND, UINT, WPARAM, LPARAM)>;

LRESULT CALLBACK dispatch_message(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* handler = reinterpret_cast<MessageHandler*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
  if (handler)
    if (auto answer = (*handler)(window, message, wparam, lparam)) return *answer;
  return ::DefWindowProcW(window, message, wparam, lparam);
}

// The handler must outlive the window; the window belongs to the calling thread, whose message
// loop serves it. Each kind of window has a class of its own, by which other programs find it.
HWND create_hidden_window(const wchar_t* class_name, const std::wstring& title,
                          MessageHandler* handler) {
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = dispatch_message;
  window_class.hInstance = ::GetModuleHandleW(nullptr);
  window_class.lpszClassName = class_name;
  // Fails harmlessly when an earlier window registered it.
  ::RegisterClassExW(&window_class);
  HWND window = ::CreateWindowExW(0, class_name, title.c_str(), WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                                  nullptr, ::GetModuleHandleW(nullptr), handler);
  if (!window)
    throw Error(ErrorKind::internal, "无法创建隐藏窗口：" + std::to_string(::GetLastError()));
  return window;
}

void pump_messages() {
  MSG message;
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
}

// Messages of our own. The tray's icon reports clicks with the first; the second ends a window
// from inside the program, so that WM_CLOSE stays what other programs send.
constexpr UINT kTrayMessage = WM_APP + 1;
constexpr UINT kEndWindowMessage = WM_APP + 2;
constexpr UINT kTrayIconId = 1;

// An icon of the picture's own size; null when the system refuses.
HICON icon_from_pixels(const RgbaImage& image) {
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() != static_cast<std::size_t>(image.width) * image.height * 4)
    return nullptr;
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof header;
  header.bV5Width = image.width;
  header.bV5Height = -image.height; // top row first, as the picture is given
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC screen = ::GetDC(nullptr);
  HBITMAP colour = ::CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header),
                                      DIB_RGB_COLORS, &bits, nullptr, 0);
  ::ReleaseDC(nullptr, screen);
  if (!colour) return nullptr;
  auto* out = static_cast<std::uint8_t*>(bits);
  for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
    out[i] = image.pixels[i + 2];
    out[i + 1] = image.pixels[i + 1];
    out[i + 2] = image.pixels[i];
    out[i + 3] = image.pixels[i + 3];
  }
  // With an alpha channel in the colour bitmap the mask is not looked at, but it must exist.
  HBITMAP mask = ::CreateBitmap(image.width, image.height, 1, 1, nullptr);
  ICONINFO info{TRUE, 0, 0, mask, colour};
  HICON icon = mask ? ::CreateIconIndirect(&info) : nullptr;
  if (mask) ::DeleteObject(mask);
  ::DeleteObject(colour);
  return icon;
}

// The first icon file that loads, at the size the notification area draws (an icon file holds
// several sizes, and the system picks the nearest), else the drawn picture.
HICON load_tray_icon(const TrayIcon& icon) {
  const int size = ::GetSystemMetrics(SM_CXSMICON);
  for (const auto& file : icon.files) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) continue;
    auto* loaded = static_cast<HICON>(
        ::LoadImageW(nullptr, file.wstring().c_str(), IMAGE_ICON, size, size, LR_LOADFROMFILE));
    if (loaded) return loaded;
    logging::get("launcher")
        ->warn("读取托盘图标 {} 失败：{}", file.string(),
               "系统错误 " + std::to_string(::GetLastError()));
  }
  return icon_from_pixels(icon.drawn);
}

class WindowsTray final : public Tray {
public:
  WindowsTray(const std::string& name, const std::string& tooltip, const TrayIcon& icon,
              std::vector<TrayMenuItem> menu)
      : name_(wide(name)), tooltip_(wide(text::cp_cut(tooltip, 127))), menu_(std::move(menu)),
        icon_(load_tray_icon(icon)), taskbar_created_(::RegisterWindowMessageW(L"TaskbarCreated")) {
    handler_ = [this](HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
      return handle(window, message, wparam, lparam);
    };
    // Made here, so that a tray that cannot be made fails in make_tray(), where the caller can
    // still do without it; the window belongs to this thread, which therefore runs the tray.
    try {
      window_ = create_hidden_window(L"TellvaneTray", name_, &handler_);
    } catch (...) {
      if (icon_) ::DestroyIcon(icon_);
      throw;
    }
  }

  ~WindowsTray() override {
    // Only when run() never ended it: quietly, without the quit message meant for run()'s loop.
    if (window_) {
      ::SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
      NOTIFYICONDATAW data = icon_data(window_);
      ::Shell_NotifyIconW(NIM_DELETE, &data);
      ::DestroyWindow(window_);
    }
    if (icon_) ::DestroyIcon(icon_);
  }
  WindowsTray(const WindowsTray&) = delete;
  WindowsTray& operator=(const WindowsTray&) = delete;

  void run() override {
    HWND window = nullptr;
    {
      std::lock_guard lock(mutex_);
      window = window_;
    }
    if (!window) return;
    // At log-in the taskbar may not be there yet; "TaskbarCreated" adds the icon once it is.
    add_icon(window);
    pump_messages();
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  }

  // From any thread, also from a menu action on the tray's own thread, also before run(): the
  // message waits in the queue.
  void stop() override {
    std::lock_guard lock(mutex_);
    if (window_) ::PostMessageW(window_, kEndWindowMessage, 0, 0);
  }

private:
  std::optional<LRESULT> handle(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == taskbar_created_ && taskbar_created_ != 0) {
      add_icon(window);
      return 0;
    }
    switch (message) {
    case kTrayMessage:
      if (lparam == WM_RBUTTONUP || lparam == WM_CONTEXTMENU) show_menu(window);
      if (lparam == WM_LBUTTONUP) run_default();
      return 0;
    // The menu's choice; item ids are positions in the menu plus one.
    case WM_COMMAND:
      if (HIWORD(wparam) == 0 && LOWORD(wparam) >= 1 && LOWORD(wparam) <= menu_.size())
        run_action(LOWORD(wparam) - 1u);
      return 0;
    // A request from outside to close the program reaches the session window, which ends the
    // program in order and this window with it; closing only the icon would leave it running.
    case WM_CLOSE:
      return 0;
    case kEndWindowMessage:
      ::DestroyWindow(window);
      return 0;
    case WM_DESTROY: {
      NOTIFYICONDATAW data = icon_data(window);
      ::Shell_NotifyIconW(NIM_DELETE, &data);
      {
        std::lock_guard lock(mutex_);
        window_ = nullptr; // a late stop() must not post to a handle that may be reused
      }
      ::PostQuitMessage(0);
      return 0;
    }
    default:
      return std::nullopt;
    }
  }

  NOTIFYICONDATAW icon_data(HWND window) const {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window;
    data.uID = kTrayIconId;
    return data;
  }

  void add_icon(HWND window) {
    NOTIFYICONDATAW data = icon_data(window);
    data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    data.uCallbackMessage = kTrayMessage;
    data.hIcon = icon_ ? icon_ : ::LoadIconW(nullptr, IDI_APPLICATION);
    tooltip_.copy(data.szTip, std::size(data.szTip) - 1);
    ::Shell_NotifyIconW(NIM_ADD, &data);
  }

  void show_menu(HWND window) {
    HMENU popup = ::CreatePopupMenu();
    if (!popup) return;
    for (std::size_t i = 0; i < menu_.size(); ++i) {
      const UINT id = static_cast<UINT>(i + 1); // 0 is what TrackPopupMenu says for "nothing"
      ::AppendMenuW(popup, MF_STRING, id, wide(menu_[i].label).c_str());
      if (menu_[i].is_default) ::SetMenuDefaultItem(popup, id, FALSE);
    }
    POINT at{};
    ::GetCursorPos(&at);
    // Without the foreground the menu would not close when the user clicks elsewhere, and
    // without the message after it the next click on the icon would be swallowed. The choice
    // comes back as WM_COMMAND.
    ::SetForegroundWindow(window);
    ::TrackPopupMenu(popup, TPM_RIGHTBUTTON, at.x, at.y, 0, window, nullptr);
    ::PostMessageW(window, WM_NULL, 0, 0);
    ::DestroyMenu(popup);
  }

  void run_default() {
    for (std::size_t i = 0; i < menu_.size(); ++i)
      if (menu_[i].is_default) return run_action(i);
  }

  // Actions run inside the window procedure, which an exception must not cross: it is kept and
  // raised again by run() once the loop has ended.
  void run_action(std::size_t index) {
    try {
      if (menu_[index].action) menu_[index].action();
    } catch (...) {
      failure_ = std::current_exception();
      stop();
    }
  }

  std::wstring name_;
  std::wstring tooltip_;
  std::vector<TrayMenuItem> menu_;
  HICON icon_;
  UINT taskbar_created_;
  MessageHandler handler_;
  std::exception_ptr failure_;
  std::mutex mutex_;
  HWND window_ = nullptr;
};

// The window by which Windows and other programs end ours: the end of the session, an installer
// that replaces the program, a task kill without force. Its class and title are what an
// installer looks for.
class WindowsSessionEndWatch final : public SessionEndWatch {
public:
  explicit WindowsSessionEndWatch(std::function<void()> on_end) : on_end_(std::move(on_end)) {
    handler_ = [this](HWND window, UINT message, WPARAM wparam, LPARAM) {
      return handle(window, message, wparam);
    };
    std::promise<HWND> created;
    auto window = created.get_future();
    thread_ = std::thread([this, &created] {
      HWND own = nullptr;
      try {
        own = create_hidden_window(L"TellvaneShutdownSink", L"TLVN-ShutdownSink", &handler_);
      } catch (...) {
        created.set_exception(std::current_exception());
        return;
      }
      created.set_value(own);
      pump_messages();
    });
    try {
      const HWND made = window.get();
      std::lock_guard lock(mutex_);
      window_ = made;
    } catch (...) {
      thread_.join();
      throw;
    }
  }

  ~WindowsSessionEndWatch() override {
    {
      std::lock_guard lock(mutex_);
      if (window_) ::PostMessageW(window_, kEndWindowMessage, 0, 0);
    }
    thread_.join();
  }

private:
  // A failure must not cross the window procedure; the program is ending either way.
  void end_program(const char* why) {
    try {
      on_end_();
    } catch (const std::exception& e) {
      logging::get("launcher")->warn("{} 收尾失败：{}", why, e.what());
    } catch (...) {
    }
  }

  std::optional<LRESULT> handle(HWND window, UINT message, WPARAM wparam) {
    switch (message) {
    case WM_QUERYENDSESSION:
      return TRUE; // nothing of ours is worth keeping the user's session for
    case WM_ENDSESSION:
      // Once this message is answered the system may end the process at any moment, so the
      // shutdown runs to its end here, before the answer. Not on the query before it: another
      // program may still cancel the end of the session, and ours would be gone for nothing.
      if (wparam) end_program("WM_ENDSESSION");
      return 0;
    case WM_CLOSE:
      end_program("WM_CLOSE");
      ::DestroyWindow(window);
      return 0;
    case kEndWindowMessage:
      ::DestroyWindow(window);
      return 0;
    case WM_DESTROY: {
      std::lock_guard lock(mutex_);
      window_ = nullptr; // closed from outside: the handle may be reused before we go
      ::PostQuitMessage(0);
      return 0;
    }
    default:
      return std::nullopt;
    }
  }

  std::function<void()> on_end_;
  MessageHandler handler_;
  std::mutex mutex_;
  HWND window_ = nullptr;
  std::thread thread_;
};

} // namespace

void open_url(const std::string& url) {
  // The shell would run a program given as the "address"; only web addresses are ours to open.
  const std::string lower = text::ascii_lower(url.substr(0, 8));
  if (lower.rfind("http://", 0) != 0 && lower.rfind("https://", 0) != 0)
    throw Error(ErrorKind::invalid, "只能打开网页地址：" + url);
  shell_open(L"open", wide(url));
}

void open_folder(const fs::path& path) {
  auto target = nearest_existing(path);
  if (!target) throw Error(ErrorKind::not_found, "folder not found");
  // Opening a file would run it; its folder is what is shown.
  std::error_code ec;
  if (!fs::is_directory(*target, ec)) target = target->parent_path();
  shell_open(L"explore", target->wstring());
}

bool tray_supported() {
  return true;
}

std::unique_ptr<Tray> make_tray(const std::string& name, const std::string& tooltip,
                                const TrayIcon& icon, std::vector<TrayMenuItem> menu) {
  return std::make_unique<WindowsTray>(name, tooltip, icon, std::move(menu));
}

std::unique_ptr<SessionEndWatch> watch_session_end(std::function<void()> on_end) {
  // Without a desktop (a service's session, a system without a display) no window can be made.
  // The workbench still serves then; Ctrl+C and the shutdown request still end it in order.
  try {
    return std::make_unique<WindowsSessionEndWatch>(std::move(on_end));
  } catch (const Error& e) {
    logging::get("launcher")->warn("无法在桌面上监听注销与关机：{}", e.what());
    return nullptr;
  }
}

} // namespace tellvane::desktop
