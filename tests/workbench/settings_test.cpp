// The settings routes over real HTTP: the `.env` values with their table and service keys
// masked, saving (blank values and unknown keys ignored, line breaks refused) with the runtime
// configuration re-read at once and the next production child using what was saved, keys kept out
// of every answer and log, the data folder and where the products live.

#include "common/capture.h"
#include "common/cloudsim.h"
#include "common/fake_tools.h"
#include "storage/config.h"
#include "support/logging.h"
#include "workbench/project_server.h"

#include <spdlog/sinks/ostream_sink.h>
#include <sstream>
#include <thread>

namespace tellvane::workbench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::write_file;

// Written by hand, as a user would: a comment, a quoted value, a key the page does not manage and
// the older image switch that makes API易 the mode in use.
constexpr const char* HAND_WRITTEN_ENV = "# 我的密钥\n"
                                         "DEEPSEEK_API_KEY=\"sk-old-deepseek-4321\"\n"
                                         "VOLC_TTS_APP_KEY=abc\n"
                                         "TAVILY_API_KEY=tvly-密钥末尾四字\n"
                                         "DEEPSEEK_MODEL=deepseek-v4-flash\n"
                                         "APIYI_IMAGE_REPLACE_ARK=true\n"
                                         "MY_OWN_NOTE=keep me\n";

class Settings : public testing::ProjectServer {
protected:
  void SetUp() override {
    for (auto key : config::SETTINGS_KEYS)
      env_.set(std::string(key), std::nullopt);
    env_.set("APIYI_IMAGE_REPLACE_ARK", std::nullopt);
    env_.set("MY_OWN_NOTE", std::nullopt);
    env_.set("VIDEO_MAKER_HOME", home_.path().string());
    write_file(env_path(), HAND_WRITTEN_ENV);
    ProjectServer::SetUp();
    config::load();
  }
  void TearDown() override {
    ProjectServer::TearDown();
    logging::clear_sinks();
    // The configuration is re-read once the variables are restored; without the file it takes
    // them from the environment alone.
    std::error_code ec;
    fs::remove_all(env_path(), ec);
  }

  fs::path env_path() const { return home_ / ".env"; }
  http::Response save(const Json& values) {
    return call("POST", "/api/settings/secrets", json_file::dump(Json{{"values", values}}, -1));
  }
  Json status() { return json_of(call("GET", "/api/settings/secrets"))["status"]; }

  // Restores the variables the saves load into the environment, then re-reads the configuration,
  // so the next suite starts from its own settings.
  struct ReloadAfterRestore {
    ~ReloadAfterRestore() {
      if (!config::locations().ENV_FILE.empty()) config::reload_runtime_config();
    }
  } reload_after_restore_;
  testing::ScopedEnv env_;
};

TEST_F(Settings, ReadingGivesTheTableAndMasksEveryServiceKey) {
  auto response = call("GET", "/api/settings/secrets");
  ASSERT_EQ(response.status, 200) << response.body;
  const Json body = json_of(response);
  EXPECT_EQ(body["keys"].size(), body["metadata"].size());
  EXPECT_EQ(body["metadata"][0]["key"], body["keys"][0]);
  EXPECT_EQ(body["groups"][0]["key"], "deepseek");
  EXPECT_EQ(body["status"].size(), body["keys"].size());

  struct Case {
    const char* key;
    bool configured;
    const char* masked;
    Json value; // null: a service key, whose value must never be sent
  } cases[] = {
      {"DEEPSEEK_API_KEY", true, "...4321", nullptr},
      {"VOLC_TTS_APP_KEY", true, "...", nullptr},       // too short to show any of it
      {"TAVILY_API_KEY", true, "...末尾四字", nullptr}, // four characters, not four bytes
      {"ARK_API_KEY", false, "", nullptr},
      {"DEEPSEEK_MODEL", true, "deepseek-v4-flash", "deepseek-v4-flash"},
      {"IMAGE_PROVIDER", true, "apiyi", "apiyi"}, // the mode the older switch selects
      {"COVER_DURATION", false, "", ""},
  };
  for (const auto& c : cases) {
    const Json& row = body["status"][c.key];
    EXPECT_EQ(row["configured"], c.configured) << c.key;
    EXPECT_EQ(row["masked"], c.masked) << c.key;
    if (c.value.is_null())
      EXPECT_FALSE(row.contains("value")) << c.key;
    else
      EXPECT_EQ(row["value"], c.value) << c.key;
  }
  EXPECT_EQ(response.body.find("sk-old-deepseek"), std::string::npos);
  EXPECT_EQ(response.body.find("tvly-"), std::string::npos);
}

TEST_F(Settings, ASavedValueIsWrittenAndInForceAtOnce) {
  auto saved = save(Json{{"DEEPSEEK_MODEL", " deepseek-v4-pro "},
                         {"ARK_API_KEY", "ark-new-secret-9876"},
                         {"COVER_DURATION", "14"},
                         {"DEEPSEEK_API_KEY", "   "},           // blank: keeps the old key
                         {"VOLC_TTS_APP_KEY", nullptr},         // absent in effect
                         {"DEEPSEEK_BASE_URL", "http://evil/"}, // not on the page
                         {"SOMETHING_ELSE", "x"}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  const Json answered = json_of(saved)["status"];
  EXPECT_EQ(answered["DEEPSEEK_MODEL"]["value"], "deepseek-v4-pro");
  EXPECT_EQ(answered["ARK_API_KEY"], (Json{{"configured", true}, {"masked", "...9876"}}));
  EXPECT_EQ(answered["DEEPSEEK_API_KEY"]["masked"], "...4321");
  EXPECT_EQ(status(), answered);

  // Replaced in place, new keys appended; the user's comment, quoting and own keys stay.
  EXPECT_EQ(read_file(env_path()), "# 我的密钥\n"
                                   "DEEPSEEK_API_KEY=\"sk-old-deepseek-4321\"\n"
                                   "VOLC_TTS_APP_KEY=abc\n"
                                   "TAVILY_API_KEY=tvly-密钥末尾四字\n"
                                   "DEEPSEEK_MODEL=deepseek-v4-pro\n"
                                   "APIYI_IMAGE_REPLACE_ARK=true\n"
                                   "MY_OWN_NOTE=keep me\n"
                                   "\n"
                                   "ARK_API_KEY=ark-new-secret-9876\n"
                                   "COVER_DURATION=14\n");
  EXPECT_EQ(fs::status(env_path()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // The workbench's own configuration follows without a restart, so the next generation and
  // every pipeline child started from now on (they read the same file) use the new values.
  const auto settings = config::settings();
  EXPECT_EQ(settings->DEEPSEEK_MODEL, "deepseek-v4-pro");
  EXPECT_EQ(settings->ARK_API_KEY, "ark-new-secret-9876");
  EXPECT_DOUBLE_EQ(settings->COVER_DURATION, 14.0);
  EXPECT_EQ(settings->DEEPSEEK_API_KEY, "sk-old-deepseek-4321");
  EXPECT_NE(settings->DEEPSEEK_BASE_URL, "http://evil/");
}

TEST_F(Settings, NothingToWriteLeavesTheFileAlone) {
  const auto before = fs::last_write_time(env_path());
  for (const Json& values : {Json::object(), Json{{"DEEPSEEK_API_KEY", ""}, {"UNKNOWN", "v"}}}) {
    auto saved = save(values);
    ASSERT_EQ(saved.status, 200) << saved.body;
    EXPECT_EQ(json_of(saved)["status"]["DEEPSEEK_API_KEY"]["masked"], "...4321");
  }
  EXPECT_EQ(read_file(env_path()), HAND_WRITTEN_ENV);
  EXPECT_EQ(fs::last_write_time(env_path()), before);
}

TEST_F(Settings, ValuesThatWouldBreakTheFileAreRefusedWhole) {
  struct Case {
    const char* name;
    std::string body;
    int status;
  } cases[] = {
      // A line break would smuggle in a setting of its own, here the chat endpoint.
      {"line_feed", R"({"values": {"DEEPSEEK_MODEL": "x\nDEEPSEEK_BASE_URL=http://evil/"}})", 400},
      {"carriage_return", R"({"values": {"ARK_API_KEY": "ark-abc\rdef"}})", 400},
      {"nul", R"({"values": {"ARK_API_KEY": "ark\u0000x"}})", 400},
      {"number_for_text", R"({"values": {"COVER_DURATION": 14}})", 422},
      {"values_not_a_map", R"({"values": ["DEEPSEEK_MODEL"]})", 422},
      {"values_missing", R"({})", 422},
      {"not_json", "values=1", 422},
  };
  for (const auto& c : cases) {
    // The good value beside the bad one is not written either: the user fixes and saves again.
    std::string body = c.body;
    if (c.status == 400) body.insert(body.find('{', 1) + 1, R"("VOLC_ASR_MODE": "flash", )");
    auto response = call("POST", "/api/settings/secrets", body);
    EXPECT_EQ(response.status, c.status) << c.name << ": " << response.body;
    if (c.status == 400) {
      const std::string detail = detail_of(response).get<std::string>();
      EXPECT_NE(detail.find("不能包含换行"), std::string::npos) << c.name << ": " << detail;
      EXPECT_EQ(detail.find("ark-abc"), std::string::npos) << c.name;
    }
    EXPECT_EQ(read_file(env_path()), HAND_WRITTEN_ENV) << c.name;
  }
  EXPECT_EQ(config::settings()->VOLC_ASR_MODE, "submit");
  EXPECT_EQ(config::settings()->DEEPSEEK_BASE_URL.find("evil"), std::string::npos);
}

TEST_F(Settings, KeysNeverAppearInAnswersOrLogs) {
  std::ostringstream log;
  logging::add_sink(std::make_shared<spdlog::sinks::ostream_sink_mt>(log));
  const std::string secret = "sk-top-secret-value-0042";
  std::string answers;
  const auto printed = testing::capture_output([&] {
    auto saved = save(Json{{"DEEPSEEK_API_KEY", secret}, {"SSY_API_KEY", secret + "b"}});
    answers += std::to_string(saved.status) + saved.body;
    answers += call("GET", "/api/settings/secrets").body;
    // Refused and failing saves must not echo what they were given either.
    answers += save(Json{{"DEEPSEEK_API_KEY", secret + "\nX=1"}}).body;
    fs::remove(env_path());
    fs::create_directory(env_path()); // the file cannot be replaced
    auto failed = save(Json{{"ARK_API_KEY", secret + "c"}});
    answers += std::to_string(failed.status) + failed.body;
    fs::remove(env_path());
  });
  EXPECT_EQ(answers.rfind("200", 0), 0u) << answers;
  EXPECT_NE(answers.find("500"), std::string::npos) << answers;
  EXPECT_NE(answers.find("...0042"), std::string::npos);
  for (const auto& [where, text] : {std::pair<const char*, std::string>{"answers", answers},
                                    {"log", log.str()},
                                    {"stdout", printed.out},
                                    {"stderr", printed.err}})
    EXPECT_EQ(text.find("sk-top-secret"), std::string::npos) << where << ": " << text;
}

TEST_F(Settings, TheDataFolderOpensInTheFileManager) {
  testing::FakeTools tools;
  tools.add("xdg-open", "");
  auto response = call("POST", "/api/settings/open-data-folder");
  ASSERT_EQ(response.status, 200) << response.body;
  EXPECT_EQ(json_of(response), (Json{{"ok", true}, {"path", home_.path().string()}}));
  EXPECT_TRUE(fs::is_directory(home_ / "logs"));
  std::vector<std::string> args;
  for (int i = 0; i < 200 && args.empty(); ++i) {
    args = tools.args("xdg-open");
    if (args.empty()) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(args, (std::vector<std::string>{home_.path().string()}));
}

TEST_F(Settings, DataLocationTellsWhereTheProductsAreAndWhatAPointerWillChange) {
  write_file(topic_dir("一") / "content.md", std::string(1000, 'a'));
  write_file(topic_dir("二") / "images" / "s_01.png", std::string(24, 'b'));
  const fs::path elsewhere = home_ / "别处";
  fs::create_directories(elsewhere);

  struct Case {
    const char* name;
    std::optional<fs::path> pointer;
    bool is_custom;
    bool unreachable;
    bool pending_restart;
  } cases[] = {
      {"default", std::nullopt, false, false, false},
      // Takes effect at the next start, which the page must say.
      {"new_folder_whose_parent_exists", elsewhere / "产物", true, false, true},
      {"missing_drive", fs::path("/nonexistent-drive/x/产物"), true, true, false},
      {"pointer_names_the_active_folder", products(), true, false, false},
  };
  for (const auto& c : cases) {
    fs::remove(home_ / "data" / "products_location.json");
    if (c.pointer)
      write_file(home_ / "data" / "products_location.json",
                 json_file::dump(Json{{"path", c.pointer->string()}}));
    auto response = call("GET", "/api/settings/data-location");
    ASSERT_EQ(response.status, 200) << c.name << ": " << response.body;
    const Json body = json_of(response);
    EXPECT_EQ(body["active_dir"], products().string()) << c.name;
    EXPECT_EQ(body["default_dir"], products().string()) << c.name;
    EXPECT_EQ(body["configured_dir"], c.pointer ? c.pointer->string() : "") << c.name;
    EXPECT_EQ(body["is_custom"], c.is_custom) << c.name;
    EXPECT_EQ(body["custom_unreachable"], c.unreachable) << c.name;
    EXPECT_EQ(body["pending_restart"], c.pending_restart) << c.name;
    EXPECT_EQ(body["size_bytes"], 1024) << c.name;
    EXPECT_GT(body["free_bytes"].get<std::uint64_t>(), 0u) << c.name;
  }

  // After a completed move the restart is pending whatever the pointer says.
  fs::remove(home_ / "data" / "products_location.json");
  state().migration.update(Json{{"status", "done"}, {"needs_restart", true}});
  EXPECT_EQ(json_of(call("GET", "/api/settings/data-location"))["pending_restart"], true);
  EXPECT_EQ(json_of(call("GET", "/api/settings/data-location/status"))["status"], "done");
}

// The pipeline child of the next production runs with what the page saved: without the speech
// keys the audio step is refused by the speech service, after saving them it succeeds.
TEST(SettingsInProduction, TheNextProductionUsesTheSavedKeys) {
  testing::TempDir home;
  testing::CloudSim sim;
  testing::ScopedEnv env;
  for (auto key : config::SETTINGS_KEYS)
    env.set(std::string(key), std::nullopt);
  sim.export_variables(env);
  env.set("VIDEO_MAKER_HOME", home.path().string());
  fs::copy(fs::path(TELLVANE_SOURCE_ROOT) / "installer/模板文件", home / "模板文件",
           fs::copy_options::recursive);
  write_file(home / "产物/双人讲故事/渡口/content.md",
             "# 渡口\n\n## 对话脚本\n【男】老渡口还在吗？\n【女】还在，船工换了三代人。\n");
  config::load();
  testing::ServedApp app(AppPaths::for_home(home.path(), TELLVANE_EXECUTABLE));
  const auto project = app.app().state().db.get_project_by_identity("渡口", "双人讲故事");
  ASSERT_TRUE(project);
  const std::string base = "http://127.0.0.1:" + std::to_string(app.port());
  auto send = [&](const std::string& method, const std::string& path, const std::string& body) {
    http::Request request;
    request.method = method;
    request.url = base + path;
    request.body = body;
    request.timeout_seconds = 120;
    if (!body.empty()) request.headers = {{"Content-Type", "application/json"}};
    return http::perform(request);
  };
  std::string log;
  auto produce = [&] {
    auto started =
        send("POST", "/api/projects/" + std::to_string((*project)["id"].get<int>()) + "/jobs",
             R"({"steps": ["audio"]})");
    const auto job = json_file::parse(started.body);
    EXPECT_TRUE(job && job->contains("id")) << started.body;
    if (!job || !job->contains("id")) return std::string();
    log = send("GET", "/api/jobs/" + std::to_string((*job)["id"].get<int>()) + "/events", "").body;
    std::string status;
    for (int i = 0; i < 200; ++i) {
      status = app.app().state().db.get_job((*job)["id"])->at("status").get<std::string>();
      if (status != "running" && status != "queued") break;
      std::this_thread::sleep_for(50ms);
    }
    return status;
  };

  EXPECT_EQ(produce(), "failed");
  EXPECT_NE(log.find("HTTP 401"), std::string::npos) << log; // refused for want of the keys
  auto saved = send("POST", "/api/settings/secrets",
                    json_file::dump(Json{{"values",
                                          {{"VOLC_TTS_APP_KEY", "saved-app"},
                                           {"VOLC_TTS_ACCESS_KEY", "saved-access"},
                                           {"VOLC_TTS_ACTION", "3"}}}},
                                    -1));
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(produce(), "succeeded");
  EXPECT_TRUE(fs::exists(home / "产物/双人讲故事/渡口/audio/podcast.mp3"));
  fs::remove(home / ".env");
}

} // namespace
} // namespace tellvane::workbench
