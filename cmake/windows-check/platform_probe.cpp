// Exercises the Windows platform layer by hand:
//   platform_probe lock <file>          takes the lock and holds it until Enter
//   platform_probe run <program> [args] runs the program in a job and prints what it wrote
//   platform_probe tray                 shows the tray icon until its "退出" item
//   platform_probe open <url-or-folder>

#include "support/app_paths.h"
#include "support/console.h"
#include "support/desktop.h"
#include "support/file_lock.h"
#include "support/process.h"
#include "support/stdio_utf8.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

namespace {

using namespace tellvane;

int probe(const std::vector<std::string>& args) {
  if (args.size() >= 2 && args[0] == "lock") {
    auto lock = FileLock::open(std::filesystem::path(args[1]));
    console::print(lock.try_lock() ? "locked" : "held elsewhere: " + lock.read_content());
    std::getchar();
    return 0;
  }
  if (args.size() >= 2 && args[0] == "run") {
    const auto result = run_capture(std::vector<std::string>(args.begin() + 1, args.end()),
                                    std::chrono::seconds(30));
    console::print(result.out);
    console::print_err(result.err);
    console::print("exit " + std::to_string(result.exit_code) +
                   (result.timed_out ? " (timed out)" : ""));
    return 0;
  }
  if (args.size() == 1 && args[0] == "tray") {
    std::unique_ptr<desktop::Tray> tray;
    std::vector<desktop::TrayMenuItem> menu{
        {"打开数据目录", [] { desktop::open_folder(app_paths::user_data_base()); }, true},
        {"退出", [&tray] { tray->stop(); }},
    };
    tray = desktop::make_tray("Tellvane", "岚舟说说", std::move(menu));
    const auto watch = desktop::watch_session_end([&tray] { tray->stop(); });
    tray->run();
    return 0;
  }
  if (args.size() == 2 && args[0] == "open") {
    if (args[1].rfind("http", 0) == 0)
      desktop::open_url(args[1]);
    else
      desktop::open_folder(std::filesystem::path(args[1]));
    return 0;
  }
  console::print_err("usage: platform_probe lock <file> | run <program> [args] | tray | open <x>");
  return 2;
}

} // namespace

int main(int argc, char** argv) {
  ensure_utf8_stdio(false);
  try {
    return probe(program_arguments(argc, argv));
  } catch (const std::exception& e) {
    console::print_err(e.what());
    return 1;
  }
}
