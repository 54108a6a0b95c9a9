// The pipeline child killed outright at many points of one production, then started again each
// time: whatever a killed run leaves in the topic folder is either a finished product or
// nothing, and the runs that follow never pay again for what was kept. The same for the
// conversion of a finished video into an article: a killed conversion leaves the previous
// article as it was.

#include "articles/article_drafts.h"
#include "integration/pipeline_topic.h"
#include "storage/subtitle_file.h"
#include "support/codec.h"
#include "support/environment.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/json_file.h"
#include "support/process.h"
#include "support/text.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <thread>

namespace tellvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kScript =
    testing::lighthouse_script("【男】灯塔亮了一百零三年。\n"
                               "【女】从来没有熄灭过。\n",
                               testing::kLighthouseCovers + "1. 夜晚的灯塔\n"
                                                            "2. 守望者点亮灯火\n");
const std::string kMaterial = "海边灯塔亮了一百零三年，守塔人每天清晨擦亮灯罩。";
const std::string kVideo =
    "发布/一座灯塔和它的守望者 #灯塔 #人物故事 #历史 #知识分享 #双人播客.mp4";

// pid → parent pid of every process on the machine.
std::map<pid_t, pid_t> parents() {
  std::map<pid_t, pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto stat = files::read_text(entry.path() / "stat");
    if (!stat) continue;
    const auto close = stat->rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat->c_str() + close + 1, " %c %d", &state, &ppid) == 2 && state != 'Z')
      out[std::stoi(name)] = ppid;
  }
  return out;
}

// Stops the child and everything it started (helpers in groups of their own included) in one
// instant, the way a power cut or the OOM killer ends a run: nothing gets to tidy up.
void kill_tree(pid_t root) {
  ::kill(root, SIGSTOP);
  std::set<pid_t> tree{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, ppid] : parents())
      if (tree.count(ppid) && tree.insert(pid).second) {
        ::kill(pid, SIGSTOP);
        grew = true;
      }
  }
  for (pid_t pid : tree)
    ::kill(pid, SIGKILL);
  // Orphans are reaped by someone else; wait until none of them runs.
  for (int i = 0; i < 400; ++i) {
    const auto now = parents();
    bool any = false;
    for (pid_t pid : tree)
      if (pid != root && now.count(pid)) any = true;
    if (!any) return;
    std::this_thread::sleep_for(25ms);
  }
}

bool ends_with(const std::string& s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string probe(const std::vector<std::string>& argv) {
  auto result = run_capture(argv, 60s);
  return result.exit_code == 0 ? text::strip(result.out) : "error: " + result.err;
}

// Why a file in the topic folder is not a finished product, or "" when it is one.
std::string fault_of(const fs::path& file) {
  const std::string name = file.filename().string();
  const auto bytes = files::read_text(file).value_or("");
  if (bytes.empty()) return "empty";
  if (ends_with(name, ".json")) return json_file::parse(bytes) ? "" : "does not parse as JSON";
  if (ends_with(name, ".png")) {
    // A PNG ends with its IEND chunk; one cut short anywhere lacks it.
    static const std::string iend("\0\0\0\0IEND\xAE\x42\x60\x82", 12);
    if (!ends_with(bytes, iend)) return "PNG without its end";
    const std::string size = probe({"ffprobe", "-v", "error", "-show_entries",
                                    "stream=width,height", "-of", "csv=p=0", file.string()});
    return size.rfind("error", 0) == 0 || size.empty() ? "PNG does not probe: " + size : "";
  }
  if (ends_with(name, ".mp3") || ends_with(name, ".mp4")) {
    const std::string duration = probe({"ffprobe", "-v", "error", "-show_entries",
                                        "format=duration", "-of", "csv=p=0", file.string()});
    double seconds = 0;
    try {
      seconds = std::stod(duration);
    } catch (const std::exception&) {
    }
    return seconds > 0 ? "" : "media does not probe: " + duration;
  }
  if (ends_with(name, ".srt"))
    return storage::load_subtitle_cues(file).empty() ? "subtitles without cues" : "";
  return "";
}

struct FolderState {
  std::vector<std::string> faults;      // products that are not finished
  std::vector<std::string> temporaries; // hidden leftovers of a write in progress
  std::set<std::string> products;       // finished files, relative to the topic folder
};

FolderState inspect(const fs::path& topic) {
  FolderState state;
  for (const auto& entry : fs::recursive_directory_iterator(topic)) {
    if (!entry.is_regular_file()) continue;
    const std::string rel = fs::relative(entry.path(), topic).string();
    if (entry.path().filename().string().front() == '.') {
      state.temporaries.push_back(rel);
      continue;
    }
    const std::string fault = fault_of(entry.path());
    if (fault.empty())
      state.products.insert(rel);
    else
      state.faults.push_back(rel + ": " + fault);
  }
  return state;
}

std::string body_text(const Json& request, const char* key) {
  const Json& body = request["body"];
  return body.is_object() && body.contains(key) ? body[key].dump() : "";
}

// The paid request that makes each product: once the product is on disk, no later run may send
// it again.
struct PaidFor {
  std::string product;
  std::function<bool(const Json& request)> makes_it;
};

std::vector<PaidFor> paid_products() {
  auto image = [](std::string prompt_part) {
    return [prompt_part](const Json& r) {
      return r["service"] == "ark_images" &&
             body_text(r, "prompt").find(prompt_part) != std::string::npos;
    };
  };
  return {
      {"content.md",
       [](const Json& r) {
         return r["service"] == "chat" &&
                body_text(r, "messages").find("守塔人每天清晨") != std::string::npos;
       }},
      {"audio/podcast.mp3", [](const Json& r) { return r["service"] == "podcast"; }},
      {"audio/subtitles.srt",
       [](const Json& r) {
         return r["service"] == "asr" && ends_with(r["path"].get<std::string>(), "/submit");
       }},
      {"images/s_01.png", image("\"夜晚的灯塔\"")},
      {"images/s_02.png", image("\"守望者点亮灯火\"")},
      {"images/s_00.png", image("16:9 横屏视频开场图")},
      {"发布/4比3横屏封面.png", image("4:3 横屏发布封面")},
      {"发布/3比4竖屏封面.png", image("3:4 竖屏发布封面")},
  };
}

// Where a run is killed: the first of `markers` in its output (a stage line, or a request the
// simulator recorded, written "service:<name>"), `delay` after it. A later marker stands in when
// what the point aims at was kept by an earlier run and so never shows.
struct KillPoint {
  std::string name;
  std::vector<std::string> markers;
  std::chrono::milliseconds delay = 0ms;
};

class KillPoints : public testing::PipelineTopic {
protected:
  void SetUp() override {
    prepare(kScript, {{"VOLC_TTS_APP_KEY", "demo-app"},
                      {"VOLC_TTS_ACCESS_KEY", "demo-access"},
                      {"VOLC_TTS_ACTION", "3"},
                      {"VOLC_TTS_RANDOM_ORDER", "false"},
                      {"DEEPSEEK_API_KEY", "sk-test"},
                      {"ARK_API_KEY", "ark-integration-key"},
                      {"IMAGE_PROVIDER", "ark"},
                      {"COVER_DURATION", "1"}});
    fs::remove(topic_dir() / "content.md");
    testing::write_file(topic_dir() / "brief.md", kMaterial);
  }

  // The script writer's two answers, queued afresh for each run that still has to write it.
  void queue_script_replies() {
    sim_call("DELETE", "/_sim/chat/script", "");
    if (fs::exists(topic_dir() / "content.md")) return;
    const Json replies =
        Json::array({Json{{"content", "好的。\n" + kScript}},
                     Json{{"content", R"({"changed": false, "issues": [], "content_md": ""})"}}});
    sim_call("POST", "/_sim/chat/script", Json{{"replies", replies}}.dump());
  }
  void sim_call(const std::string& method, const std::string& path, const std::string& body) {
    http::Request request;
    request.method = method;
    request.url = sim_.base_url() + path;
    request.body = body;
    ASSERT_EQ(http::perform(request).status, 200) << path;
  }

  std::vector<std::string> args() const {
    return {"--run-pipeline", "灯塔", "--template", "双人讲故事", "--steps", "full"};
  }

  // The marker of `point` that showed, or nothing when the run ended first.
  std::optional<std::string> run_until(const KillPoint& point, testing::ChildRun& run) {
    const auto give_up = std::chrono::steady_clock::now() + 240s;
    while (std::chrono::steady_clock::now() < give_up) {
      const std::string output = run.output();
      std::optional<Json> requests;
      for (const auto& marker : point.markers) {
        bool seen = false;
        if (marker.rfind("service:", 0) == 0) {
          if (!requests) requests = sim_.requests();
          const std::size_t before = requests_before_run_;
          for (std::size_t i = before; i < requests->size() && !seen; ++i)
            seen = (*requests)[i]["service"] == marker.substr(8);
        } else {
          seen = output.find(marker) != std::string::npos;
        }
        if (seen) {
          std::this_thread::sleep_for(point.delay);
          return marker;
        }
      }
      if (run.process().try_wait()) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  std::size_t requests_before_run_ = 0;
};

TEST_F(KillPoints, AKilledRunLeavesFinishedProductsOrNoneAndTheRerunPaysOnlyForWhatIsMissing) {
  const std::vector<KillPoint> points = {
      {"while starting (time offset)", {""}, 300ms},
      {"mid script", {"service:chat"}},
      {"after the script", {"[parse] 解析 content.md"}},
      {"mid images", {"service:ark_images", "[subtitles] 阶段开始"}, 200ms},
      {"mid covers", {"[covers] 进度 1/", "[covers] 阶段完成", "[subtitles] 阶段开始"}},
      {"mid audio (time offset)", {"service:podcast", "[subtitles] 阶段开始"}, 1500ms},
      {"mid audio", {"service:podcast", "[subtitles] 阶段开始"}, 300ms},
      {"mid recognition", {"service:asr", "[video] 阶段开始"}},
      {"between subtitles and timeline", {"识别完成", "[video] 阶段开始"}},
      {"mid composition", {"frame=", "视频已保存"}},
      {"late in composition (time offset)", {"time=00:00:04", "Lsize=", "视频已保存"}},
  };
  const auto paid = paid_products();
  std::map<std::string, std::size_t> kept_since; // product → requests recorded when first seen
  int kills = 0;
  std::vector<std::string> partials;
  std::string log;

  for (const auto& point : points) {
    SCOPED_TRACE(point.name);
    queue_script_replies();
    requests_before_run_ = sim_.requests().size();
    testing::ChildRun run(args(), env_);
    const auto marker = run_until(point, run);
    ASSERT_TRUE(marker) << "the run ended before the kill point; it printed:\n" << run.output();
    kill_tree(run.process().pid());
    run.wait();
    ++kills;

    const FolderState state = inspect(topic_dir());
    for (const auto& fault : state.faults)
      partials.push_back(point.name + ": " + fault);
    const std::size_t recorded = sim_.requests().size();
    for (const auto& product : state.products)
      kept_since.emplace(product, recorded);
    log += "  " + point.name + " (at \"" + *marker +
           "\"): " + std::to_string(state.products.size()) + " products kept, " +
           std::to_string(state.temporaries.size()) + " hidden temporaries " +
           text::join(state.temporaries, ", ") + "\n";
  }

  queue_script_replies();
  const auto finished = testing::run_to_end(args(), env_);
  ASSERT_EQ(finished.status, 0) << finished.output;
  const FolderState done = inspect(topic_dir());
  for (const auto& fault : done.faults)
    partials.push_back("after the rerun: " + fault);
  EXPECT_TRUE(done.products.count(kVideo)) << finished.output;
  for (const auto& p : paid)
    EXPECT_TRUE(done.products.count(p.product)) << p.product;
  // The finished encode cleared what the killed ones left half-written, and the rerun swept the
  // temporaries of the whole-file replacements they were killed in.
  for (const auto& temporary : done.temporaries) {
    EXPECT_FALSE(ends_with(temporary, ".part.mp4")) << temporary;
    EXPECT_EQ(temporary.find(".tmp-"), std::string::npos) << temporary;
  }

  const Json requests = sim_.requests();
  for (const auto& p : paid) {
    const auto kept = kept_since.find(p.product);
    if (kept == kept_since.end()) continue;
    for (std::size_t i = kept->second; i < requests.size(); ++i)
      EXPECT_FALSE(p.makes_it(requests[i]))
          << p.product
          << " was kept by a killed run and paid for again: " << requests[i].dump().substr(0, 300);
  }

  EXPECT_THAT(partials, ::testing::IsEmpty());
  std::printf("kill points tried: %d, partial products found: %zu, hidden temporaries left after "
              "the rerun: %zu\n%s",
              kills, partials.size(), done.temporaries.size(), log.c_str());
  for (const auto& temporary : done.temporaries)
    std::printf("  left: %s\n", temporary.c_str());
}

// A finished video topic with an article converted from it earlier, converted again.
class ConversionKillPoints : public testing::PipelineTopic {
protected:
  void SetUp() override {
    prepare(articles::testing::source_script(), {{"DEEPSEEK_API_KEY", "sk-test"}});
    const std::string png = *codec::base64_decode(
        "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA"
        "60e6kgAAAABJRU5ErkJggg==");
    for (const char* name : {"s_00.png", "s_01.png", "s_02.png", "s_03.png"})
      testing::write_file(topic_dir() / "images" / name, png);
    testing::write_file(topic_dir() / "图文/author-notes.md", "重点写晚市那两个小时的账。\n");
    testing::write_file(topic_dir() / "图文/content.md", "# 上一版\n");
    testing::write_file(topic_dir() / "图文/quality-report.json", "{\"score\": 90}\n");
    testing::write_file(topic_dir() / "图文/manifest.json", "{\"version\": 1}\n");
    testing::write_file(topic_dir() / "发布/图文/article.html", "<p>上一版</p>");
    testing::write_file(topic_dir() / "发布/图文/article.md", "上一版");
    testing::write_file(topic_dir() / "发布/图文/images/头图.png", png);
  }

  std::vector<std::string> args() const {
    return {"--run-pipeline",  "灯塔",          "--template", "双人讲故事", "--steps",
            "article_rewrite", "article_review"};
  }

  // The model's next answer: a draft that passes the gate at once.
  void queue_draft() {
    articles::testing::DraftSpec spec;
    spec.images = 3;
    sim_call("DELETE", "/_sim/chat/script", Json());
    sim_call(
        "POST", "/_sim/chat/script",
        Json{{"replies", Json::array({Json{{"content", articles::testing::render_draft(spec)}}})}});
  }
  void sim_call(const std::string& method, const std::string& path, const Json& body) {
    http::Request request;
    request.method = method;
    request.url = sim_.base_url() + path;
    if (!body.is_null()) request.body = body.dump();
    ASSERT_EQ(http::perform(request).status, 200) << path;
  }

  // Every file under `folder` of the topic, relative path → bytes.
  std::map<std::string, std::string> tree(const std::string& folder) const {
    std::map<std::string, std::string> files;
    const fs::path root = topic_dir() / folder;
    if (!fs::exists(root)) return files;
    for (const auto& e : fs::recursive_directory_iterator(root))
      if (e.is_regular_file())
        files[fs::relative(e.path(), root).string()] = testing::read_file(e.path());
    return files;
  }
  // The paths of the topic folder a user sees: none of their parts is hidden.
  std::set<std::string> visible_paths() const {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(topic_dir())) {
      const fs::path rel = fs::relative(e.path(), topic_dir());
      if (std::none_of(rel.begin(), rel.end(),
                       [](const fs::path& part) { return part.string().front() == '.'; }))
        out.insert(rel.string());
    }
    return out;
  }
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(topic_dir()))
      if (e.path().filename().string().starts_with(".article-"))
        out.push_back(e.path().filename().string());
    return out;
  }

  // The child stopped for good right before the write or rename described by `pause_at`.
  std::vector<std::pair<std::string, std::string>> paused_env(const std::string& pause_at) const {
    auto env = env_;
    std::string asan = environment::get("ASAN_OPTIONS").value_or("");
    if (!asan.empty()) asan += ":";
    // The shim is loaded ahead of the sanitizer's runtime, which would otherwise refuse to run.
    const std::vector<std::pair<std::string, std::string>> shim = {
        {"LD_PRELOAD", TELLVANE_PAUSE_SHIM},
        {"ASAN_OPTIONS", asan + "verify_asan_link_order=0"},
        {"TELLVANE_PAUSE_AT", pause_at},
        {"TELLVANE_PAUSE_MARKER", marker().string()}};
    env.insert(env.end(), shim.begin(), shim.end());
    return env;
  }
  fs::path marker() const { return marker_dir_ / "paused"; }

  // Waits until `reached` holds; false when the run ended first or never got there.
  static bool wait_for(testing::ChildRun& run, const std::function<bool()>& reached) {
    const auto give_up = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < give_up) {
      if (reached()) return true;
      if (run.process().try_wait()) return false;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  testing::TempDir marker_dir_;
};

TEST_F(ConversionKillPoints, AKilledConversionLeavesThePreviousArticleAndTheRerunReplacesIt) {
  struct Point {
    std::string name;
    std::string pause_at; // empty: killed while the model has the request
    bool swapped;         // the new article was already published whole
  };
  const std::vector<Point> points = {
      {"while the model writes the draft", "", false},
      {"mid layout, the pictures copied and the page not yet written", "/release/.article.html",
       false},
      {"as the new article takes the published one's place", "release -> ", false},
      {"after the swap, before the article source moves", "/content.md -> ", true},
  };
  const auto article_before = tree("图文");
  const auto published_before = tree("发布/图文");
  const auto visible_before = visible_paths();
  std::vector<std::string> published_after_swap;

  for (const auto& point : points) {
    SCOPED_TRACE(point.name);
    queue_draft();
    fs::remove(marker());
    const std::size_t chats_before = sim_.requests_of("chat").size();
    if (point.pause_at.empty())
      sim_.add_fault({{"service", "chat"}, {"kind", "timeout"}, {"seconds", 600}});
    testing::ChildRun run(args(), point.pause_at.empty() ? env_ : paused_env(point.pause_at));
    const bool reached = wait_for(run, [&] {
      return point.pause_at.empty() ? sim_.requests_of("chat").size() > chats_before
                                    : fs::exists(marker());
    });
    ASSERT_TRUE(reached) << "the run did not get there; it printed:\n" << run.output();
    kill_tree(run.process().pid());
    run.wait();

    EXPECT_EQ(tree("图文"), article_before);
    if (point.swapped) {
      auto published = tree("发布/图文");
      EXPECT_THAT(published["article.html"],
                  ::testing::HasSubstr("老城区一家面馆撑过房租上涨的那一年"));
      for (const auto& [name, bytes] : published)
        published_after_swap.push_back(name);
    } else {
      EXPECT_EQ(tree("发布/图文"), published_before);
    }
    // What a killed run leaves lies under hidden names only.
    std::vector<std::string> appeared;
    for (const auto& path : visible_paths())
      if (!visible_before.count(path)) appeared.push_back(path);
    for (const auto& path : appeared)
      EXPECT_TRUE(point.swapped && path.starts_with("发布/图文/")) << path;
  }

  queue_draft();
  const auto finished = testing::run_to_end(args(), env_);
  ASSERT_EQ(finished.status, 0) << finished.output;
  articles::testing::DraftSpec draft;
  draft.images = 3;
  EXPECT_EQ(text::strip(testing::read_file(topic_dir() / "图文/content.md")),
            text::strip(articles::testing::render_draft(draft)));
  EXPECT_THAT(testing::read_file(topic_dir() / "发布/图文/article.html"),
              ::testing::HasSubstr("老城区一家面馆撑过房租上涨的那一年"));
  EXPECT_EQ(testing::read_file(topic_dir() / "图文/author-notes.md"),
            "重点写晚市那两个小时的账。\n");
  // The killed run's half-published state was whole: the rerun writes the same files.
  std::vector<std::string> published_now;
  for (const auto& [name, bytes] : tree("发布/图文"))
    published_now.push_back(name);
  EXPECT_EQ(published_after_swap, published_now);
  EXPECT_THAT(leftovers(), ::testing::IsEmpty());
}

} // namespace
} // namespace tellvane
