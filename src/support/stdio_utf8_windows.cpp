#include "support/stdio_utf8.h"
#include "support/utf16.h"

#include <cstdio>
#include <windows.h>
// These need the types of windows.h before them.
#include <shellapi.h>

namespace tellvane {

namespace {

bool has_stream(DWORD which) {
  HANDLE h = ::GetStdHandle(which);
  return h && h != INVALID_HANDLE_VALUE;
}

} // namespace

void ensure_utf8_stdio(bool pipeline) {
  // The program is a windowed one, so that a start from the menu opens no console. Started from
  // a command prompt it joins the prompt's console, where Ctrl+C reaches it and where its log
  // shows unless its streams were sent elsewhere. The pipeline child's streams are the
  // workbench's pipes, and it ends when the workbench ends it.
  const bool joined = !pipeline && ::AttachConsole(ATTACH_PARENT_PROCESS);
  // Our status lines are UTF-8; a console shows them in its own code page unless told otherwise.
  // Without a console (a windowed start, or output into a pipe) the calls fail and change nothing.
  ::SetConsoleOutputCP(CP_UTF8);
  ::SetConsoleCP(CP_UTF8);
  // Without a console there are no standard streams at all; writing to them must still never
  // fail.
  const char* sink = joined ? "CONOUT$" : "NUL";
  if (!has_stream(STD_OUTPUT_HANDLE)) std::freopen(sink, "w", stdout);
  if (!has_stream(STD_ERROR_HANDLE)) std::freopen(sink, "w", stderr);
  if (pipeline) {
    // The Windows C runtime buffers fully when asked for line buffering, which would hold the
    // job's progress back until exit: no buffer at all instead. Every line goes out in one call.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::setvbuf(stderr, nullptr, _IONBF, 0);
  }
}

std::vector<std::string> program_arguments(int, char**) {
  std::vector<std::string> out;
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (!wide) return out;
  for (int i = 1; i < count; ++i) {
    const std::wstring_view argument(wide[i]);
    out.push_back(utf16::to_utf8(std::u16string(argument.begin(), argument.end())));
  }
  ::LocalFree(wide);
  return out;
}

} // namespace tellvane
