// A batch of four three-minute podcast topics produced by the workbench's batch queue against
// the cloud simulator with realistic service delays, once with one production at a time and
// once with two. Each is measured against the sum of the four productions' own times in the
// one-at-a-time run (each of those ran alone): a ratio near 1 at N = 1 means the queue adds no
// waiting between topics; below 1 at N = 2 is what running two at once saves, where the image
// and video slots still let only one topic draw or encode at a time.

#include "bench_producing.h"
#include "bench_support.h"
#include "storage/config.h"
#include "storage/templates.h"
#include "support/environment.h"
#include "support/files.h"
#include "support/json_file.h"
#include "support/process.h"
#include "support/text.h"
#include "workbench/app.h"
#include "workbench/jobs/batch_runner.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace tellvane;
namespace fs = std::filesystem;

namespace {

const std::string kChannel = "双人讲故事";
constexpr int kTopics = 4;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "batch bench: %s\n", what.c_str());
  std::exit(1);
}

// About three minutes of two voices over eight scenes; `title` keeps each topic's prompts its
// own, so no topic reuses another's images.
std::string podcast_script(const std::string& title) {
  const std::string dialogue = bench::lighthouse_dialogue();
  static const char* const scenes[] = {
      "悬崖上的白色灯塔，黄昏", "老式鲸油灯的灯室", "守塔人在灯下记录天气", "海风中摇晃的电线",
      "夜里灯光打出长短信号",   "浓雾里迷航的货船", "船长一家登岛道谢",     "志愿者乘小船驶向灯塔"};
  std::string prompts = fmt::format("### 横屏封面图\n{0}，海边灯塔，夜色，标题「{0}」\n"
                                    "### 竖屏封面图\n{0}，灯塔特写，竖版\n### 场景图\n",
                                    title);
  for (std::size_t i = 0; i < std::size(scenes); ++i)
    prompts += fmt::format("{}. {}（{}）\n", i + 1, scenes[i], title);
  return "# " + title + "\n\n## Meta\n- 时长: 3分钟\n- 推荐发布标题: " + title +
         "\n\n## 对话脚本\n" + dialogue + "\n## 图片提示词\n" + prompts;
}

struct BatchRun {
  double wall = 0;                 // seconds from the request to the batch's end
  std::vector<double> productions; // each topic's own production time, in order
  std::vector<std::string> statuses;
};

BatchRun run_batch(workbench::App& app, const fs::path& home, int concurrency) {
  environment::set("BATCH_CONCURRENCY", std::to_string(concurrency));
  config::reload_runtime_config();
  std::vector<std::int64_t> ids;
  for (int i = 1; i <= kTopics; ++i) {
    const std::string name = fmt::format("灯塔{}之{}", concurrency, i);
    files::write_atomic(home / "产物" / kChannel / name / "content.md", podcast_script(name));
    ids.push_back(app.state().db.create_project(name, kChannel)["id"].get<std::int64_t>());
  }
  auto& batches = *app.state().batches;
  const auto started = bench::Clock::now();
  const std::int64_t id = batches.create(ids, "full")["id"].get<std::int64_t>();
  Json batch;
  for (;;) {
    batch = *batches.get(id);
    if (batch["status"] == "finished") break;
    batches.wait_for_change(batches.version(), std::chrono::milliseconds(500));
  }
  BatchRun run;
  run.wall = bench::ms_since(started) / 1000.0;
  for (const auto& topic : batch["topics"]) {
    run.statuses.push_back(topic["status"]);
    run.productions.push_back(topic["seconds"].is_number() ? topic["seconds"].get<double>() : 0);
    if (topic["status"] != "done")
      fail(fmt::format("topic {} ended {}: {}", topic["topic_name"].get<std::string>(),
                       topic["status"].get<std::string>(), topic["error"].dump()));
  }
  return run;
}

} // namespace

int main() {
  const auto work = files::TempPath::folder("tellvane-batch-bench-");
  const fs::path home = work.path() / "home";
  fs::create_directories(home);
  fs::copy(fs::path(TELLVANE_SOURCE_ROOT) / "installer/模板文件", home / "模板文件",
           fs::copy_options::recursive);
  bench::Simulator sim(work.path() / "cloudsim");
  // The workbench's pipelines inherit this process's environment.
  std::vector<std::pair<std::string, std::string>> settings = {{"VIDEO_MAKER_HOME", home.string()},
                                                               {"VOLC_TTS_APP_KEY", "bench-app"},
                                                               {"VOLC_TTS_ACCESS_KEY", "bench-key"},
                                                               {"VOLC_TTS_ACTION", "3"},
                                                               {"DEEPSEEK_API_KEY", "sk-bench"},
                                                               {"ARK_API_KEY", "ark-bench"},
                                                               {"IMAGE_PROVIDER", "ark"},
                                                               {"DEFAULT_TEMPLATE", kChannel},
                                                               {"COVER_DURATION", "10"}};
  settings.insert(settings.end(), sim.variables().begin(), sim.variables().end());
  for (const auto& [name, value] : settings)
    environment::set(name, value);
  config::load();

  workbench::App app(workbench::AppPaths::for_home(home, TELLVANE_EXECUTABLE));
  app.start_up();

  std::printf("a batch of %d three-minute podcast topics against the simulator with realistic "
              "delays\n",
              kTopics);
  std::fflush(stdout);
  const BatchRun one = run_batch(app, home, 1);
  const BatchRun two = run_batch(app, home, 2);
  double singles = 0;
  for (double seconds : one.productions)
    singles += seconds;

  std::printf("%-34s %12s %12s\n", "", "N = 1", "N = 2");
  for (int i = 0; i < kTopics; ++i)
    std::printf("topic %d production time (s)        %12.2f %12.2f\n", i + 1, one.productions[i],
                two.productions[i]);
  std::printf("batch wall time (s)                %12.2f %12.2f\n", one.wall, two.wall);
  std::printf("sum of single productions (s)      %12.2f %12.2f\n", singles, singles);
  std::printf("ratio batch wall time / sum of single productions: N=1 %.3f, N=2 %.3f\n",
              one.wall / singles, two.wall / singles);
  return 0;
}
