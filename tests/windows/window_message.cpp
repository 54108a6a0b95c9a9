// Sends or posts one window message to every top-level window of a class, as Windows, an
// installer or a task kill would: the tests drive the program's hidden windows with it.
//
//   window_message.exe <class> send|post <message> <wparam> <lparam>
//
// Numbers are decimal. Exit status 0 when at least one window got it, 1 when none was found,
// 2 on a wrong command line.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <windows.h>

int wmain(int argc, wchar_t** argv) {
  if (argc != 6) {
    std::fputs("usage: window_message <class> send|post <message> <wparam> <lparam>\n", stderr);
    return 2;
  }
  const std::wstring mode = argv[2];
  const auto message = static_cast<UINT>(std::wcstoul(argv[3], nullptr, 10));
  const auto wparam = static_cast<WPARAM>(std::wcstoull(argv[4], nullptr, 10));
  const auto lparam = static_cast<LPARAM>(std::wcstoll(argv[5], nullptr, 10));
  int reached = 0;
  for (HWND window = ::FindWindowExW(nullptr, nullptr, argv[1], nullptr); window;
       window = ::FindWindowExW(nullptr, window, argv[1], nullptr)) {
    if (mode == L"post") {
      if (::PostMessageW(window, message, wparam, lparam)) ++reached;
    } else {
      DWORD_PTR answer = 0;
      if (::SendMessageTimeoutW(window, message, wparam, lparam, SMTO_NORMAL, 60000, &answer)) {
        std::printf("answer %llu\n", static_cast<unsigned long long>(answer));
        ++reached;
      }
    }
  }
  std::printf("%d window(s)\n", reached);
  return reached ? 0 : 1;
}
