#include "launcher/launcher.h"

#include "authoring/script_writer.h"
#include "launcher/bootstrap.h"
#include "launcher/instance.h"
#include "launcher/launcher_log.h"
#include "launcher/options.h"
#include "launcher/seeding.h"
#include "launcher/shutdown.h"
#include "launcher/tray_icon.h"
#include "pipeline/run.h"
#include "speech/tts_preview.h"
#include "storage/config.h"
#include "support/app_paths.h"
#include "support/console.h"
#include "support/desktop.h"
#include "support/error.h"
#include "support/interrupts.h"
#include "support/logging.h"
#include "support/stdio_utf8.h"
#include "workbench/app.h"

#include <exception>
#include <functional>
#include <thread>

namespace tellvane::launcher {

namespace fs = std::filesystem;

namespace {

void serve_with_tray(workbench::App& app, ShutdownRequest& shutdown, const std::string& url,
                     const fs::path& home) {
  auto log = logging::get("launcher");
  std::unique_ptr<desktop::Tray> tray;
  try {
    std::vector<desktop::TrayMenuItem> menu{
        {"打开工作台",
         [url] {
           try {
             desktop::open_url(url);
           } catch (const std::exception& e) {
             logging::get("launcher")->warn("从托盘唤起浏览器失败：{}", e.what());
           }
         },
         true},
        {"打开数据目录",
         [home] {
           try {
             desktop::open_folder(home);
           } catch (const std::exception& e) {
             logging::get("launcher")
                 ->warn("打开数据目录失败：{}（请手动访问 {}）", e.what(), home.string());
           }
         }},
        {"退出",
         [&app, &tray] {
           logging::get("launcher")->info("用户从托盘退出，正在收尾……");
           app.stop();
           if (tray) tray->stop();
         }},
    };
    tray = desktop::make_tray("Tellvane", "岚舟说说", tray_icon(app_paths::resource_places()),
                              std::move(menu));
  } catch (const std::exception& e) {
    log->warn("系统托盘不可用（{}），回退到无托盘模式", e.what());
    app.run();
    return;
  }
  // Added before serving starts, so that no shutdown request can come in without it.
  shutdown.add_action([&tray] { tray->stop(); });
  // However serving ends (Ctrl+C, a failure), the tray's loop ends with it; a failure is
  // raised again on this thread, where the caller reports it.
  std::exception_ptr serving_failure;
  std::thread server([&app, &tray, &serving_failure] {
    try {
      app.run();
    } catch (...) {
      serving_failure = std::current_exception();
    }
    tray->stop();
  });
  tray->run();
  app.stop();
  server.join();
  // The tray goes with this frame: a request still running must be done with it first.
  shutdown.close();
  if (serving_failure) std::rethrow_exception(serving_failure);
}

} // namespace

int run_desktop(const std::vector<std::string>& args) {
  auto parsed = parse_options(args);
  if (auto* status = std::get_if<int>(&parsed)) return *status;
  const auto& options = std::get<LauncherOptions>(parsed);

  const auto started = bootstrap(options.home);
  const fs::path& home = started.home;
  ensure_utf8_stdio(false);
  setup_launcher_logging(home);
  auto log = logging::get("launcher");
  log->info("==> Tellvane 启动");
  log->info("    bundle = {}", app_paths::bundle_root().string());
  log->info("    home   = {}", home.string());
  log_ffmpeg_choice(started.ffmpeg_bin);

  try {
    if (auto running = find_running_instance(options.host, options.port)) {
      log->info("检测到已有实例 {}，复用它而不再启动新后端", *running);
      if (!options.no_browser) open_browser(*running);
      return 0;
    }

    const auto places = app_paths::resource_places();
    seed_env_file(home, places, false);
    seed_templates(home, places);

    const int port = choose_port(options.host, options.port);
    if (port != options.port) log->info("端口 {} 被占，改用 {}", options.port, port);
    const std::string url = workbench_url(options.host, port);
    log->info("==> 工作台地址 {}", url);

    config::load();
    workbench::App app(workbench::AppPaths::from_config());
    if (!app.bind(options.host, port)) throw Error(ErrorKind::conflict, "无法监听 " + url);
    app.start_up();
    // Declared after the app, so it is closed (waiting for a request in progress) before the
    // app goes.
    ShutdownRequest shutdown([&app] { app.stop(); });
    app.register_shutdown_hook(shutdown.hook());
    // Logging off ends the program the way the shutdown request does; gone before `shutdown`.
    const auto session_end = desktop::watch_session_end(shutdown.hook());
    InterruptWatch interrupts([&app] {
      logging::get("launcher")->info("收到 Ctrl+C，正在退出");
      app.stop();
    });
    if (!options.no_browser) start_browser_opener(options.host, port, url);

    if (options.no_tray || !desktop::tray_supported())
      app.run();
    else
      serve_with_tray(app, shutdown, url, home);
    return 0;
  } catch (const std::exception& e) {
    log->error("启动失败：{}", e.what());
    return 1;
  }
}

int run_pipeline_child(const std::vector<std::string>& pipeline_args) {
  bootstrap(std::nullopt);
  ensure_utf8_stdio(true);
  try {
    return pipeline::pipeline_main(pipeline_args);
  } catch (const std::exception& e) {
    console::print_err(std::string("运行失败: ") + e.what());
    return 1;
  }
}

// Writes one topic's script from the terminal, as the workbench would; for development.
int run_script_writer(const std::vector<std::string>& writer_args) {
  bootstrap(std::nullopt);
  ensure_utf8_stdio(true);
  return authoring::script_writer_main(writer_args);
}

// Speaks the voice samples that the browser plays, into a folder; run before packaging.
int run_voice_sample_maker(const std::vector<std::string>& maker_args) {
  const fs::path home = bootstrap(std::nullopt).home;
  ensure_utf8_stdio(true);
  // The settings cannot be read without a channel table, and a build machine's home may never
  // have seen a desktop start. The settings file is not seeded: its empty keys would hide keys
  // given in the environment.
  seed_templates(home, app_paths::resource_places());
  try {
    config::load();
  } catch (const std::exception& e) {
    console::print_err(std::string("读取配置失败: ") + e.what());
    return 1;
  }
  return speech::voice_samples_main(maker_args);
}

int launcher_main(const std::vector<std::string>& args) {
  if (!args.empty() && args.front() == "--run-pipeline")
    return run_pipeline_child(std::vector<std::string>(args.begin() + 1, args.end()));
  if (!args.empty() && args.front() == "--write-script")
    return run_script_writer(std::vector<std::string>(args.begin() + 1, args.end()));
  if (!args.empty() && args.front() == "--make-voice-samples")
    return run_voice_sample_maker(std::vector<std::string>(args.begin() + 1, args.end()));
  return run_desktop(args);
}

} // namespace tellvane::launcher
