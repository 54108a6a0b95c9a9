#include "launcher/options.h"

#include "storage/setting_rules.h"
#include "support/environment.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <fmt/format.h>

namespace tellvane::launcher {

namespace {

constexpr const char* kProgram = "Tellvane";
constexpr const char* kUsage =
    "usage: Tellvane [-h] [--host HOST] [--port PORT] [--home HOME] [--no-browser] [--no-tray]";

int usage_error(const std::string& message) {
  std::fprintf(stderr, "%s\n%s: error: %s\n", kUsage, kProgram, message.c_str());
  return 2;
}

} // namespace

ParsedOptions parse_options(const std::vector<std::string>& args) {
  LauncherOptions options;
  if (auto host = environment::get("HOST")) options.host = *host;
  if (auto port = environment::get("PORT")) {
    auto parsed = setting_rules::parse_integer(*port);
    if (!parsed || *parsed < 0 || *parsed > 65535) {
      std::fprintf(stderr, "环境变量 PORT 必须是 0~65535 之间的整数，当前为 '%s'\n", port->c_str());
      return 1;
    }
    options.port = static_cast<int>(*parsed);
  }

  CLI::App app{"Tellvane Studio 桌面端启动器", kProgram};
  app.allow_windows_style_options(false);
  std::string port_text;
  std::string home;
  app.add_option("--host", options.host, "工作台绑定的地址");
  app.add_option("--port", port_text, "首选端口（被占时顺延）");
  app.add_option("--home", home,
                 "用户数据目录（模板文件 / 产物 / .env 都放这里）；默认 %LOCALAPPDATA%/Telva");
  app.add_flag("--no-browser", options.no_browser, "不自动打开浏览器（用于 headless / CI 自检）")
      ->disable_flag_override();
  app.add_flag("--no-tray", options.no_tray, "不挂系统托盘图标（用于 headless / CI 自检）")
      ->disable_flag_override();

  std::vector<std::string> reversed(args.rbegin(), args.rend()); // CLI11 consumes from the back
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    std::fputs(app.help().c_str(), stdout);
    return 0;
  } catch (const CLI::ParseError& e) {
    return usage_error(e.what());
  }
  if (!port_text.empty()) {
    auto parsed = setting_rules::parse_integer(port_text);
    if (!parsed || *parsed < 0 || *parsed > 65535)
      return usage_error(fmt::format("argument --port: invalid int value: '{}'", port_text));
    options.port = static_cast<int>(*parsed);
  }
  if (app.count("--home")) options.home = home;
  return options;
}

} // namespace tellvane::launcher
