// A whole production of a ten-scene podcast topic — script, speech, recognition, images,
// covers, video — by the pipeline child against the cloud simulator with realistic service
// delays, measured against its critical path: the longest chain of service calls that wait on
// each other, read from the simulator's record of every request, plus the measured encode.
//
//   script ─┬─ speech ── recognition ── (calls after recognition) ─┬─ encode
//           └─ each image on its own ──────────────────────────────┘
//
// A ratio near 1 means the run waits only where it must; images that wait for the speech
// although the script already names them show up as a ratio above it and as little overlap.

#include "bench_producing.h"
#include "support/files.h"
#include "support/json.h"
#include "support/json_file.h"
#include "support/process.h"
#include "support/text.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace tellvane;
namespace fs = std::filesystem;

namespace {

const std::string kTopic = "灯塔";
const std::string kChannel = "双人讲故事";

// Seconds since the epoch, the clock of the simulator's records.
double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "production bench: %s\n", what.c_str());
  std::exit(1);
}

// About three minutes of two voices over ten scenes, as the chat model would write it.
std::string podcast_script() {
  const std::string dialogue = bench::lighthouse_dialogue();
  static const char* const scenes[] = {
      "悬崖上的白色灯塔，黄昏", "老式鲸油灯的灯室",     "守塔人在灯下记录天气", "海风中摇晃的电线",
      "清晨擦拭透镜的守塔人",   "夜里灯光打出长短信号", "浓雾里迷航的货船",     "船长一家登岛道谢",
      "褪色的锦旗挂在墙上",     "志愿者乘小船驶向灯塔"};
  std::string prompts = "### 横屏封面图\n海边灯塔，夜色，标题「灯塔守望者」\n"
                        "### 竖屏封面图\n灯塔特写，竖版，标题「灯塔守望者」\n### 场景图\n";
  for (std::size_t i = 0; i < std::size(scenes); ++i)
    prompts += fmt::format("{}. {}\n", i + 1, scenes[i]);
  return "# 灯塔守望者\n\n## Meta\n- 时长: 3分钟\n- 推荐发布标题: 一座灯塔和它的守望者\n\n"
         "## 对话脚本\n" +
         dialogue + "\n## 图片提示词\n" + prompts;
}

struct TimedLine {
  double at;
  std::string text;
};

struct Production {
  int status = 0;
  double started = 0, ended = 0;
  std::vector<TimedLine> lines;

  // When the first line starting with `prefix` was printed.
  std::optional<double> when(const std::string& prefix) const {
    for (const auto& line : lines)
      if (line.text.rfind(prefix, 0) == 0) return line.at;
    return std::nullopt;
  }
};

// Runs the pipeline child the way the workbench starts it, stamping every line it prints.
Production produce(std::vector<std::pair<std::string, std::string>> env) {
  ProcessOptions options;
  options.stdout_mode = ProcessOptions::Stream::pipe;
  options.merge_stderr = true;
  options.new_process_group = true;
  options.env_extra = std::move(env);
  Production run;
  run.started = now_seconds();
  Process child = Process::start(
      {TELLVANE_EXECUTABLE, "--run-pipeline", kTopic, "--template", kChannel, "--steps", "full"},
      options);
  LineSplitter splitter([&](std::string line) {
    run.lines.push_back({now_seconds(), text::strip(line)});
  });
  read_lines(child.stdout_fd(), splitter);
  run.status = child.wait();
  run.ended = now_seconds();
  return run;
}

struct Call {
  std::string service;
  double begin, end;
  double seconds() const { return end - begin; }
};

bool is_image(const std::string& service) {
  static const std::set<std::string> images = {"ark_images", "apiyi_images", "ssy_submit",
                                               "ssy_query",  "ssy_download", "apiyi_download"};
  return images.count(service) > 0;
}
bool is_speech(const std::string& service) {
  return service == "podcast" || service == "seedtts";
}

std::vector<Call> calls_of(const Json& requests) {
  std::vector<Call> calls;
  for (const auto& r : requests) {
    const double begin = r.value("time", 0.0);
    // A WebSocket session is done when its last round went out.
    const double end = r.value("finished_at", r.value("ended_at", begin));
    calls.push_back({r.value("service", ""), begin, end});
  }
  std::sort(calls.begin(), calls.end(),
            [](const Call& a, const Call& b) { return a.begin < b.begin; });
  return calls;
}

// Length of the union of the intervals, clipped to [from, to].
double covered(std::vector<std::pair<double, double>> spans, double from, double to) {
  std::sort(spans.begin(), spans.end());
  double total = 0, reach = from;
  for (auto [b, e] : spans) {
    b = std::max(b, reach);
    e = std::min(e, to);
    if (e > b) {
      total += e - b;
      reach = e;
    }
  }
  return total;
}

} // namespace

int main() {
  const auto work = files::TempPath::folder("tellvane-production-bench-");
  const fs::path home = work.path() / "home";
  fs::create_directories(home);
  fs::copy(fs::path(TELLVANE_SOURCE_ROOT) / "installer/模板文件", home / "模板文件",
           fs::copy_options::recursive);
  const fs::path topic_dir = home / "产物" / kChannel / kTopic;
  files::write_atomic(topic_dir / "brief.md",
                      "海边一座灯塔亮了一百多年，守塔人换过三代灯，救过迷航的货船。\n");

  bench::Simulator sim(work.path() / "cloudsim");
  const std::string script = podcast_script();
  sim.call("POST", "/_sim/chat/script",
           Json{{"replies",
                 Json::array(
                     {Json{{"content", script}},
                      Json{{"content", R"({"changed": false, "issues": [], "content_md": ""})"}}})}}
               .dump());
  const Json delays = sim.call("GET", "/_sim/latency")["delays_ms"];

  // Script-direct speech (generation type 3) reads the script as written, so nothing but the
  // script stands between the images and their prompts.
  std::vector<std::pair<std::string, std::string>> env = {{"VIDEO_MAKER_HOME", home.string()},
                                                          {"VOLC_TTS_APP_KEY", "bench-app"},
                                                          {"VOLC_TTS_ACCESS_KEY", "bench-key"},
                                                          {"VOLC_TTS_ACTION", "3"},
                                                          {"DEEPSEEK_API_KEY", "sk-bench"},
                                                          {"ARK_API_KEY", "ark-bench"},
                                                          {"IMAGE_PROVIDER", "ark"},
                                                          {"COVER_DURATION", "10"}};
  for (const auto& variable : sim.variables())
    env.push_back(variable);

  std::printf("producing a ten-scene podcast against the simulator, service delays (ms): %s\n",
              delays.dump().c_str());
  std::fflush(stdout);
  const Production run = produce(env);
  if (run.status != 0) {
    for (const auto& line : run.lines)
      std::fprintf(stderr, "%s\n", line.text.c_str());
    fail(fmt::format("the production ended with status {}", run.status));
  }
  const auto encode_from = run.when("[video] 阶段开始");
  const auto encode_to = run.when("[video] 阶段完成");
  if (!encode_from || !encode_to) fail("the production printed no video stage");
  const double encode = *encode_to - *encode_from;

  const std::vector<Call> calls = calls_of(sim.call("GET", "/_sim/requests")["requests"]);
  double first_speech = run.ended, last_speech = run.started, last_recognition = run.started;
  for (const auto& c : calls) {
    if (is_speech(c.service)) {
      first_speech = std::min(first_speech, c.begin);
      last_speech = std::max(last_speech, c.end);
    }
    if (c.service == "asr") last_recognition = std::max(last_recognition, c.end);
  }
  double script_chain = 0, speech = 0, recognition = 0, after_recognition = 0, longest_image = 0;
  double images_first = run.ended, images_last = run.started, image_busy = 0;
  int image_calls = 0, images_beside_speech = 0;
  std::vector<std::pair<double, double>> image_spans;
  std::map<std::string, int> per_service;
  for (const auto& c : calls) {
    ++per_service[c.service];
    if (is_image(c.service)) {
      longest_image = std::max(longest_image, c.seconds());
      images_first = std::min(images_first, c.begin);
      images_last = std::max(images_last, c.end);
      image_busy += c.seconds();
      image_spans.emplace_back(c.begin, c.end);
      ++image_calls;
      if (c.begin < last_speech) ++images_beside_speech;
    } else if (is_speech(c.service)) {
      speech += c.seconds();
    } else if (c.service == "asr") {
      recognition += c.seconds();
    } else if (c.begin < first_speech) {
      script_chain += c.seconds();
    } else if (c.begin >= last_recognition) {
      after_recognition += c.seconds();
    }
  }
  if (image_calls == 0 || speech == 0) fail("the simulator saw no image or no speech requests");

  const double speech_chain = speech + recognition + after_recognition;
  const double critical = script_chain + std::max(speech_chain, longest_image) + encode;
  const double wall = run.ended - run.started;
  const double audio_span = last_speech - first_speech;
  const double overlap = covered(image_spans, first_speech, last_speech);

  std::printf("service calls:");
  for (const auto& [service, count] : per_service)
    std::printf(" %s %d", service.c_str(), count);
  std::printf("\n");
  std::printf("critical path:\n");
  std::printf("  script (chat, search)               %7.2f s\n", script_chain);
  std::printf("  speech                              %7.2f s\n", speech);
  std::printf("  recognition                         %7.2f s\n", recognition);
  std::printf("  calls after recognition             %7.2f s\n", after_recognition);
  std::printf("  longest single image                %7.2f s\n", longest_image);
  std::printf("  encode (video stage, measured)      %7.2f s\n", encode);
  std::printf("  critical path                       %7.2f s\n", critical);
  std::printf("production wall time                  %7.2f s\n", wall);
  std::printf("ratio wall time / critical path: %.3f\n", wall / critical);
  std::printf("images: %d requests from %.2f s to %.2f s after the start, %.2f s of service "
              "time\n",
              image_calls, images_first - run.started, images_last - run.started, image_busy);
  std::printf("speech: from %.2f s to %.2f s after the start\n", first_speech - run.started,
              last_speech - run.started);
  std::printf("image requests overlapping the speech: %.2f s of its %.2f s (%.0f%%); %d of %d "
              "image requests began before the speech ended\n",
              overlap, audio_span, audio_span > 0 ? 100.0 * overlap / audio_span : 0.0,
              images_beside_speech, image_calls);
  return 0;
}
