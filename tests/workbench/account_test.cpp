// The cloud account routes over real HTTP against the simulated account service: device pairing
// (confirmed, expired, service down), the sync choice, pushing the configuration without service
// keys and with the last known revision, conflicts, the pull preview that leaves every file as it
// was, this computer's side of that preview, applying a cloud revision without touching the keys in
// `.env`, signing out, the device token kept out of every answer and log line, and every account
// route refused to a caller that is not this machine.

#include "common/cloudsim.h"
#include "common/ports.h"
#include "storage/templates.h"
#include "support/logging.h"
#include "workbench/cloud/account_state.h"
#include "workbench/cloud/cloud_account.h"
#include "workbench/routes/routes.h"
#include "workbench/simulated_project_server.h"

#include <arpa/inet.h>
#include <functional>
#include <map>
#include <netinet/in.h>
#include <set>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tellvane::workbench {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// Service keys, a page setting, a comment and a key of the user's own, as a user's file holds them.
constexpr const char* LOCAL_ENV = "# 我的配置\n"
                                  "DEEPSEEK_API_KEY=sk-local-deepseek-9876\n"
                                  "DEEPSEEK_MODEL=deepseek-local\n"
                                  "  TAVILY_API_KEY = tvly-local-key\n"
                                  "MY_OWN_NOTE=keep me\n"
                                  "export VOLC_TTS_ACCESS_KEY=volc-secret\n";

// One request to the workbench at `port` from 127.0.0.2, and the answer up to the close. Every
// 127/8 address reaches this machine, but the workbench takes only 127.0.0.1 and ::1 for
// loopback, so this caller is refused as one elsewhere would be when the workbench listens on
// more than loopback.
std::string exchange_from_127_0_0_2(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.2", &local.sin_addr);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<uint16_t>(port));
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0)
    throw std::runtime_error("cannot connect from 127.0.0.2");
  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    sent += static_cast<std::size_t>(n);
  }
  const timeval patience{.tv_sec = 60, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
    answer.append(buffer, static_cast<std::size_t>(n));
  return answer;
}

class Account : public testing::SimulatedProjectServer {
protected:
  void SetUp() override {
    for (const char* key : {"TLVN_CLOUD_BASE_URL", "MY_OWN_NOTE", "CLOUD_ONLY_FLAG"})
      env_.set(key, std::nullopt);
    SimulatedProjectServer::SetUp();
    env_.set("TLVN_CLOUD_BASE_URL", sim_->base_url() + "/");
    control("DELETE", "/_sim/account");
    // The workbench's log file in the user home, as the launcher attaches it.
    fs::create_directories(home_ / "logs");
    logging::add_sink(logging::make_daily_file_sink(home_ / "logs/tellvane.log", 1));
  }
  void TearDown() override {
    SimulatedProjectServer::TearDown();
    logging::clear_sinks();
    // Settings are re-read from the environment alone once the variables are restored.
    std::error_code ec;
    fs::remove(home_ / ".env", ec);
  }

  // Every answer a test received, to search for the token afterwards.
  http::Response api(const std::string& method, const std::string& path,
                     const Json& body = nullptr) {
    auto response = call(method, path, body.is_null() ? "" : json_file::dump(body, -1));
    answers_.push_back(response.body);
    return response;
  }

  static Json sim_post(const std::string& path, const Json& body) {
    http::Request request;
    request.method = "POST";
    request.url = sim_->base_url() + path;
    request.body = body.dump();
    const auto response = http::perform(request);
    EXPECT_EQ(response.status, 200) << path << ": " << response.body;
    return json_file::parse(response.body).value_or(Json());
  }
  static Json sim_account() {
    http::Request request;
    request.url = sim_->base_url() + "/_sim/account";
    return json_file::parse(http::perform(request).body).value_or(Json());
  }

  // Pairs through the routes and the user's confirmation; returns the device token.
  std::string sign_in() {
    const auto started = api("POST", "/api/account/login/start");
    EXPECT_EQ(started.status, 200) << started.body;
    const std::string user_code = json_of(started)["user_code"];
    const std::string token = sim_post(
        "/_sim/account/confirm",
        Json{{"user_code", user_code}, {"user", {{"id", "u-42"}, {"name", "小林"}}}})["token"];
    const auto confirmed = api("POST", "/api/account/login/poll");
    EXPECT_EQ(json_of(confirmed)["status"], "confirmed") << confirmed.body;
    return token;
  }
  std::string enable_sync() {
    const std::string token = sign_in();
    EXPECT_EQ(api("POST", "/api/account/config/sync-enabled", Json{{"sync_enabled", true}}).status,
              200);
    return token;
  }

  std::string from_another_peer(const std::string& method, const std::string& path,
                                const std::string& body = "") {
    const std::string host = "127.0.0.1:" + std::to_string(app_->port());
    return exchange_from_127_0_0_2(app_->port(),
                                   method + " " + path + " HTTP/1.1\r\nHost: " + host +
                                       "\r\nConnection: close\r\nContent-Type: application/json\r\n"
                                       "Content-Length: " +
                                       std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  static Json body_of(const std::string& raw_answer) {
    const auto end_of_head = raw_answer.find("\r\n\r\n");
    if (end_of_head == std::string::npos) return Json();
    return json_file::parse(raw_answer.substr(end_of_head + 4)).value_or(Json());
  }

  fs::path account_file() const { return home_ / ACCOUNT_FILE_NAME; }
  Json account() const { return json_file::read(account_file()).value_or(Json()); }
  fs::path channel_dir(const std::string& key = CHANNEL) const { return home_ / "模板文件" / key; }
  std::vector<Json> account_requests(const std::string& path) const {
    std::vector<Json> out;
    for (const auto& r : sim_->requests_of("account"))
      if (r["path"] == path) out.push_back(r);
    return out;
  }

  // Every file under the user home except the logs, byte for byte.
  std::map<std::string, std::string> files_on_disk() const {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(home_.path())) {
      const auto rel = fs::relative(entry.path(), home_.path()).string();
      if (entry.is_regular_file() && rel.rfind("logs", 0) != 0) out[rel] = read_file(entry.path());
    }
    return out;
  }

  std::vector<std::string> answers_;
};

TEST_F(Account, PairingConfirmedWritesAnOwnerOnlyAccountFileAndForgetsThePairing) {
  const auto started = api("POST", "/api/account/login/start");
  ASSERT_EQ(started.status, 200) << started.body;
  const Json start = json_of(started);
  // The service names its public host; the page must open on the service this workbench uses.
  EXPECT_EQ(start["confirm_url"], sim_->base_url() + "/device?code=" +
                                      start["user_code"].get<std::string>() + "#confirm");
  EXPECT_EQ(start["expires_in"], 300);
  EXPECT_EQ(start["interval"], 1);
  EXPECT_FALSE(start.contains("device_code"));
  const Json sent = account_requests("/api/device-login/start").at(0);
  EXPECT_EQ(sent["headers"].dump().find("Tellvane/cloud-account") != std::string::npos, true);
  EXPECT_FALSE(sim_account()["pairings"][0]["device_name"].get<std::string>().empty());

  EXPECT_EQ(json_of(api("POST", "/api/account/login/poll")), Json({{"status", "pending"}}));
  EXPECT_FALSE(fs::exists(account_file()));

  sim_post("/_sim/account/confirm",
           Json{{"user_code", start["user_code"]}, {"user", {{"id", "u-7"}, {"name", "阿青"}}}});
  const Json confirmed = json_of(api("POST", "/api/account/login/poll"));
  EXPECT_EQ(confirmed["status"], "confirmed");
  EXPECT_EQ(confirmed["user"]["name"], "阿青");
  EXPECT_FALSE(confirmed.contains("token"));

  struct stat info {};
  ASSERT_EQ(::stat(account_file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600);
  EXPECT_EQ(account()["user"]["id"], "u-7");
  EXPECT_FALSE(account()["token"].get<std::string>().empty());

  const Json status = json_of(api("GET", "/api/account/status"));
  EXPECT_EQ(status["logged_in"], true);
  EXPECT_EQ(status["user"]["id"], "u-7");
  EXPECT_EQ(status["cloud_base"], sim_->base_url());
  EXPECT_EQ(status["sync_choice_made"], false);

  // The pairing is over: a further poll asks the service nothing.
  const auto polls = account_requests("/api/device-login/poll").size();
  EXPECT_EQ(json_of(api("POST", "/api/account/login/poll")), Json({{"status", "idle"}}));
  EXPECT_EQ(account_requests("/api/device-login/poll").size(), polls);
}

TEST_F(Account, PollWithoutAPairingAnswersIdleWithoutAskingTheService) {
  EXPECT_EQ(json_of(api("POST", "/api/account/login/poll")), Json({{"status", "idle"}}));
  EXPECT_TRUE(sim_->requests_of("account").empty());
}

TEST_F(Account, ExpiredCodeClearsThePairing) {
  const Json start = json_of(api("POST", "/api/account/login/start"));
  sim_post("/_sim/account/expire", Json{{"user_code", start["user_code"]}});
  EXPECT_EQ(json_of(api("POST", "/api/account/login/poll")), Json({{"status", "expired"}}));
  EXPECT_EQ(json_of(api("POST", "/api/account/login/poll")), Json({{"status", "idle"}}));
  EXPECT_FALSE(fs::exists(account_file()));
  EXPECT_EQ(json_of(api("GET", "/api/account/status"))["logged_in"], false);
}

TEST_F(Account, ServiceFailuresAnswer502WithTheClientsCodeAndChangeNothing) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* code;
    const char* detail_prefix;
    // Requests the service saw; nothing: not counted (none reach it).
    std::optional<std::size_t> requests;
  };
  const Case cases[] = {
      {"service_down",
       [] {
         sim_->add_fault({{"service", "account"}, {"kind", "http_status"}, {"status", 503}});
       },
       "http_503", "服务器返回 503", 1},
      {"nothing_listening",
       [this] {
         env_.set("TLVN_CLOUD_BASE_URL",
                  "http://127.0.0.1:" + std::to_string(testing::free_port_run(1)));
       },
       "network_error", "无法连接云端：", std::nullopt},
      // The request arrived and its answer did not come in time: it may have been carried
      // out, so it is not sent again (a failed connection is).
      {"answer_timed_out",
       [] {
         sim_->add_fault(
             {{"service", "account"}, {"kind", "timeout"}, {"seconds", 20}, {"times", 3}});
       },
       "network_error", "无法连接云端：", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_->reset();
    env_.set("TLVN_CLOUD_BASE_URL", sim_->base_url());
    c.arrange();
    const auto before = files_on_disk();
    const auto response = api("POST", "/api/account/login/start");
    EXPECT_EQ(response.status, 502) << response.body;
    EXPECT_EQ(detail_of(response)["code"], c.code);
    EXPECT_EQ(detail_of(response)["detail"].get<std::string>().rfind(c.detail_prefix, 0), 0u)
        << response.body;
    EXPECT_EQ(files_on_disk(), before);
    if (c.requests) {
      EXPECT_EQ(sim_->requests_of("account").size(), *c.requests);
    }
    // Nothing was started, so there is nothing to poll.
    EXPECT_EQ(json_of(api("POST", "/api/account/login/poll")), Json({{"status", "idle"}}));
  }
}

TEST_F(Account, AnErrorBodyWithItsOwnCodeAndMessageIsPassedOn) {
  sign_in();
  // The service no longer knows the token (signed out elsewhere).
  control("DELETE", "/_sim/account");
  const auto response = api("GET", "/api/account/config/status");
  EXPECT_EQ(response.status, 502);
  EXPECT_EQ(detail_of(response),
            Json({{"code", "invalid_token"}, {"detail", "登录已失效，请重新登录"}}));
}

TEST_F(Account, ConfigurationRoutesNeedAnAccountFile) {
  // A damaged file and one without a token count as signed out as much as a missing one.
  for (const char* content : {"", "{not json", R"({"token": "", "user": {}})"}) {
    SCOPED_TRACE(content);
    if (*content) write_file(account_file(), content);
    for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/api/account/config/status"},
             {"POST", "/api/account/config/sync-enabled"},
             {"POST", "/api/account/config/push"},
             {"GET", "/api/account/config/pull"},
             {"POST", "/api/account/config/apply-cloud"}}) {
      const auto response = api(method, path, method == "POST" ? Json::object() : Json());
      EXPECT_EQ(response.status, 401) << path;
      EXPECT_EQ(detail_of(response), Json({{"code", "not_logged_in"}})) << path;
    }
  }
  EXPECT_TRUE(sim_->requests_of("account").empty());
}

TEST_F(Account, SyncChoiceIsSentAndRemembered) {
  sign_in();
  EXPECT_EQ(json_of(api("GET", "/api/account/config/status"))["sync_enabled"], nullptr);
  EXPECT_EQ(api("POST", "/api/account/config/sync-enabled", Json::object()).status, 422);
  EXPECT_EQ(api("POST", "/api/account/config/sync-enabled", Json{{"sync_enabled", "yes"}}).status,
            422);
  EXPECT_EQ(json_of(api("GET", "/api/account/status"))["sync_choice_made"], false);

  const auto chosen =
      api("POST", "/api/account/config/sync-enabled", Json{{"sync_enabled", false}});
  ASSERT_EQ(chosen.status, 200) << chosen.body;
  EXPECT_EQ(json_of(chosen)["sync_enabled"], false);
  EXPECT_EQ(account_requests("/api/config/sync-enabled").back()["body"],
            Json({{"sync_enabled", false}, {"schema_version", 1}}));
  EXPECT_EQ(json_of(api("GET", "/api/account/status"))["sync_choice_made"], true);
  // Declining is still an answer: the service refuses pushes until the user allows them.
  write_file(home_ / ".env", "MY_OWN_NOTE=x\n");
  const auto refused = api("POST", "/api/account/config/push");
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(detail_of(refused)["code"], "sync_disabled");
}

TEST_F(Account, PushSendsNoServiceKeysAndCarriesTheLastRevision) {
  const std::string token = enable_sync();
  write_file(home_ / ".env", LOCAL_ENV);

  const auto first = api("POST", "/api/account/config/push");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(json_of(first)["config"]["current_revision"], 1);
  EXPECT_EQ(account()["config_revision"], 1);
  const Json sent = account_requests("/api/config/push").back()["body"];
  EXPECT_EQ(sent["base_revision"], nullptr);
  EXPECT_EQ(sent["schema_version"], 1);
  EXPECT_EQ(sent["files"]["env"],
            "# 我的配置\nDEEPSEEK_MODEL=deepseek-local\nMY_OWN_NOTE=keep me\n");
  EXPECT_EQ(sent["files"]["manifest"], read_file(channel_dir() / "manifest.json"));
  EXPECT_EQ(sent["files"]["prompt"], read_file(channel_dir() / "prompt.md"));
  EXPECT_EQ(account()["token"], token); // the update merged, it did not replace the file

  // Without a base in the request the stored revision is the base.
  ASSERT_EQ(api("POST", "/api/account/config/push", Json::object()).status, 200);
  EXPECT_EQ(account_requests("/api/config/push").back()["body"]["base_revision"], 1);
  EXPECT_EQ(account()["config_revision"], 2);
}

TEST_F(Account, PushOntoANewerCloudRevisionIsAConflict) {
  const std::string token = enable_sync();
  ASSERT_EQ(api("POST", "/api/account/config/push").status, 200);
  sim_post("/_sim/account/revision", Json{{"token", token}, {"files", {{"prompt", "另一台电脑"}}}});

  const auto conflict = api("POST", "/api/account/config/push");
  EXPECT_EQ(conflict.status, 409) << conflict.body;
  EXPECT_EQ(detail_of(conflict)["code"], "config_conflict");
  EXPECT_FALSE(detail_of(conflict)["detail"].get<std::string>().empty());
  EXPECT_EQ(account()["config_revision"], 1);

  // The user chose to overwrite: the browser names the cloud's revision as the base.
  const auto forced = api("POST", "/api/account/config/push", Json{{"base_revision", 2}});
  EXPECT_EQ(forced.status, 200) << forced.body;
  EXPECT_EQ(account()["config_revision"], 3);
}

TEST_F(Account, EmptyLocalConfigurationIsNotPushed) {
  enable_sync();
  write_file(home_ / ".env", "DEEPSEEK_API_KEY=sk-only-a-key\n\n");
  write_file(channel_dir() / "manifest.json", "  \n");
  write_file(channel_dir() / "prompt.md", "");
  const auto response = api("POST", "/api/account/config/push");
  EXPECT_EQ(response.status, 400);
  EXPECT_EQ(detail_of(response), Json({{"code", "empty_local_config"}}));
  EXPECT_TRUE(account_requests("/api/config/push").empty());
}

TEST_F(Account, PullIsAPreviewThatWritesNothing) {
  const std::string token = enable_sync();
  write_file(home_ / ".env", LOCAL_ENV);
  sim_post("/_sim/account/revision",
           Json{{"token", token},
                {"files",
                 {{"manifest", R"({"release_tags": "#cloud"})"}, {"env", "MY_OWN_NOTE=cloud\n"}}}});
  sim_post("/_sim/account/revision", Json{{"token", token}, {"files", {{"prompt", "第二版"}}}});
  const auto before = files_on_disk();

  const Json latest = json_of(api("GET", "/api/account/config/pull"));
  EXPECT_EQ(latest["config"]["current_revision"], 2);
  EXPECT_EQ(latest["files"]["prompt"]["content"], "第二版");
  const Json first = json_of(api("GET", "/api/account/config/pull?revision=1"));
  EXPECT_EQ(first["files"]["env_safe"]["content"], "MY_OWN_NOTE=cloud\n");
  EXPECT_EQ(account_requests("/api/config/pull").back()["query"], "revision=1");
  EXPECT_EQ(api("GET", "/api/account/config/pull?revision=abc").status, 422);

  EXPECT_EQ(files_on_disk(), before);
}

TEST_F(Account, LocalSideOfThePreviewIsWhatAPushSendsAndHoldsNoServiceKey) {
  enable_sync();
  write_file(home_ / ".env", LOCAL_ENV);

  const auto local = api("GET", "/api/account/config/local");
  ASSERT_EQ(local.status, 200) << local.body;
  const Json answer = json_of(local);
  EXPECT_EQ(answer["channel"], CHANNEL);
  EXPECT_EQ(answer["files"]["env"],
            "# 我的配置\nDEEPSEEK_MODEL=deepseek-local\nMY_OWN_NOTE=keep me\n");
  EXPECT_EQ(answer["files"]["manifest"], read_file(channel_dir() / "manifest.json"));
  EXPECT_EQ(answer["files"]["prompt"], read_file(channel_dir() / "prompt.md"));
  for (const char* secret : {"sk-local-deepseek-9876", "tvly-local-key", "volc-secret"})
    EXPECT_EQ(local.body.find(secret), std::string::npos) << secret;

  // The preview and the push cannot drift apart: the pushed files are the ones shown.
  ASSERT_EQ(api("POST", "/api/account/config/push").status, 200);
  EXPECT_EQ(account_requests("/api/config/push").back()["body"]["files"], answer["files"]);
}

TEST_F(Account, LocalSideWithoutAUserChannelShowsOnlyTheSettings) {
  fs::remove_all(channel_dir(CHANNEL));
  fs::remove_all(channel_dir(ARTICLE_CHANNEL));
  testing::make_channel(home_ / "模板文件", "单人图文");
  templates::reload_templates();
  write_file(home_ / ".env", "DEEPSEEK_API_KEY=sk-only-a-key\nMY_OWN_NOTE=x\n");

  // Signed out: the local side leaves the computer for no one but the page.
  const Json answer = json_of(api("GET", "/api/account/config/local"));
  EXPECT_EQ(answer, Json({{"channel", nullptr}, {"files", {{"env", "MY_OWN_NOTE=x\n"}}}}));
  EXPECT_TRUE(sim_->requests_of("account").empty());
}

TEST_F(Account, ApplyWritesTheChannelAndOnlyOrdinarySettings) {
  const std::string token = enable_sync();
  write_file(home_ / ".env", LOCAL_ENV);
  const std::string manifest = "{\n  \"release_tags\": \"#云端\",\n  \"future_key\": 1\n}\n";
  sim_post("/_sim/account/revision", Json{{"token", token},
                                          {"files",
                                           {{"manifest", manifest},
                                            {"prompt", "云端提示词"},
                                            {"env", "# from the cloud\n"
                                                    "DEEPSEEK_MODEL=deepseek-cloud\n"
                                                    "DEEPSEEK_API_KEY=sk-cloud-should-not-land\n"
                                                    " MY_OWN_NOTE = from cloud \n"
                                                    "CLOUD_ONLY_FLAG=on\n"
                                                    "not a setting\n"}}}});

  const auto applied = api("POST", "/api/account/config/apply-cloud", Json{{"revision", nullptr}});
  ASSERT_EQ(applied.status, 200) << applied.body;
  EXPECT_EQ(json_of(applied)["ok"], true);
  EXPECT_EQ(json_of(applied)["config"]["current_revision"], 1);
  EXPECT_EQ(account()["config_revision"], 1);

  EXPECT_EQ(read_file(channel_dir() / "manifest.json"), manifest);
  EXPECT_EQ(read_file(channel_dir() / "prompt.md"), "云端提示词");
  EXPECT_EQ(templates::current_table()->find(CHANNEL)->release_tags, "#云端");
  // Every key and page setting stays this computer's; the user's own key takes the cloud value in
  // place, the new one is appended after a blank line.
  EXPECT_EQ(read_file(home_ / ".env"), "# 我的配置\n"
                                       "DEEPSEEK_API_KEY=sk-local-deepseek-9876\n"
                                       "DEEPSEEK_MODEL=deepseek-local\n"
                                       "  TAVILY_API_KEY = tvly-local-key\n"
                                       "MY_OWN_NOTE=from cloud\n"
                                       "export VOLC_TTS_ACCESS_KEY=volc-secret\n"
                                       "\n"
                                       "CLOUD_ONLY_FLAG=on\n");
  struct stat info {};
  ASSERT_EQ(::stat((home_ / ".env").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600);
}

TEST_F(Account, WithOnlyBuiltInChannelsPushRefusesAndApplyMakesASyncChannel) {
  fs::remove_all(channel_dir(CHANNEL));
  fs::remove_all(channel_dir(ARTICLE_CHANNEL));
  testing::make_channel(home_ / "模板文件", "单人图文");
  // A leftover folder of that name that is no channel still takes the name.
  fs::create_directories(channel_dir("云端同步频道"));
  templates::reload_templates();
  const std::string token = enable_sync();
  write_file(home_ / ".env", "MY_OWN_NOTE=x\n");

  const auto push = api("POST", "/api/account/config/push");
  EXPECT_EQ(push.status, 400);
  EXPECT_EQ(detail_of(push)["code"], "no_user_template_for_sync");
  EXPECT_TRUE(account_requests("/api/config/push").empty());

  sim_post("/_sim/account/revision",
           Json{{"token", token},
                {"files", {{"manifest", R"({"release_tags": "#t"})"}, {"prompt", "同步来的"}}}});
  ASSERT_EQ(api("POST", "/api/account/config/apply-cloud").status, 200);
  EXPECT_EQ(read_file(channel_dir("云端同步频道2") / "prompt.md"), "同步来的");
  EXPECT_TRUE(templates::current_table()->find("云端同步频道2"));
  EXPECT_FALSE(fs::exists(channel_dir("云端同步频道") / "prompt.md"));
}

TEST_F(Account, LogoutForgetsTheAccountAndAnyPairing) {
  sign_in();
  api("POST", "/api/account/login/start");
  const auto requests = sim_->requests_of("account").size();
  const auto out = api("POST", "/api/account/logout");
  EXPECT_EQ(json_of(out), Json({{"ok", true}}));
  EXPECT_EQ(sim_->requests_of("account").size(), requests);
  EXPECT_FALSE(fs::exists(account_file()));
  EXPECT_EQ(json_of(api("GET", "/api/account/status"))["logged_in"], false);
  EXPECT_EQ(json_of(api("POST", "/api/account/login/poll")), Json({{"status", "idle"}}));
  EXPECT_EQ(api("GET", "/api/account/config/status").status, 401);
}

TEST_F(Account, TheDeviceTokenAppearsInNoAnswerAndNoLogLine) {
  const std::string token = enable_sync();
  write_file(home_ / ".env", LOCAL_ENV);
  api("GET", "/api/account/status");
  api("GET", "/api/account/config/status");
  api("POST", "/api/account/config/push");
  api("GET", "/api/account/config/pull");
  api("POST", "/api/account/config/apply-cloud");
  sim_->add_fault({{"service", "account"}, {"kind", "http_status"}, {"status", 500}});
  api("GET", "/api/account/config/status");
  api("POST", "/api/account/logout");
  ASSERT_FALSE(token.empty());
  // The service really received it: the search below looks for something that exists.
  EXPECT_NE(account_requests("/api/config/status").size(), 0u);

  for (const auto& body : answers_)
    EXPECT_EQ(body.find(token), std::string::npos) << body;
  logging::get("video_maker.account")->flush();
  std::string logs;
  for (const auto& entry : fs::recursive_directory_iterator(home_ / "logs"))
    if (entry.is_regular_file()) logs += read_file(entry.path());
  EXPECT_NE(logs.find("account login confirmed: user_code="), std::string::npos) << logs;
  EXPECT_NE(logs.find("user_id=u-42"), std::string::npos) << logs;
  EXPECT_EQ(logs.find(token), std::string::npos);
  // The simulator's journal keeps bearer tokens only as fingerprints.
  EXPECT_EQ(sim_->requests().dump().find(token), std::string::npos);
}

TEST_F(Account, EveryAccountRouteRefusesACallerThatIsNotThisMachine) {
  // Signed in, sync on, a cloud revision to apply and a pairing under way: from this machine each
  // request below would reach the service or change a file.
  const std::string token = enable_sync();
  write_file(home_ / ".env", LOCAL_ENV);
  sim_post("/_sim/account/revision",
           Json{{"token", token}, {"files", {{"env", "MY_OWN_NOTE=cloud\n"}, {"prompt", "云端"}}}});
  ASSERT_EQ(api("POST", "/api/account/login/start").status, 200);
  const auto before = files_on_disk();
  sim_->reset();

  const struct {
    const char* method;
    const char* path;
    const char* body;
  } routes[] = {
      {"GET", "/api/account/status", ""},
      {"POST", "/api/account/login/start", ""},
      {"POST", "/api/account/login/poll", ""},
      {"GET", "/api/account/config/status", ""},
      {"POST", "/api/account/config/sync-enabled", R"({"sync_enabled": false})"},
      {"POST", "/api/account/config/push", R"({"base_revision": 1})"},
      {"GET", "/api/account/config/pull", ""},
      {"GET", "/api/account/config/local", ""},
      {"POST", "/api/account/config/apply-cloud", R"({"revision": 1})"},
      {"POST", "/api/account/logout", ""},
  };
  std::set<std::string> refused;
  for (const auto& route : routes) {
    const std::string answer = from_another_peer(route.method, route.path, route.body);
    EXPECT_EQ(status_of(answer), 403) << route.path << "\n" << answer;
    EXPECT_EQ(body_of(answer), Json({{"detail", "forbidden"}})) << route.path;
    refused.insert(std::string(route.method) + " " + route.path);
  }
  // An account route added to the table later needs its row above.
  for (const auto& entry : route_entries())
    if (entry.path.starts_with("/api/account/")) {
      EXPECT_TRUE(refused.count(std::string(entry.method) + " " + std::string(entry.path)))
          << entry.method << " " << entry.path;
    }

  EXPECT_TRUE(sim_->requests_of("account").empty()) << sim_->requests().dump();
  EXPECT_EQ(files_on_disk(), before);
  // The same caller is answered elsewhere: the refusal is the account routes' own.
  EXPECT_EQ(status_of(from_another_peer("GET", "/api/ping")), 200);
  // The pairing this computer started is still waiting for its confirmation.
  EXPECT_EQ(json_of(api("POST", "/api/account/login/poll")), Json({{"status", "pending"}}));
}

TEST(CloudAccountAddress, ConfirmationPageMovesOntoTheServiceAddress) {
  struct Case {
    const char* url;
    const char* base;
    const char* expected;
  };
  const Case cases[] = {
      {"https://account.tellvane.app/device?code=AB-12#x", "http://127.0.0.1:9000",
       "http://127.0.0.1:9000/device?code=AB-12#x"},
      {"https://account.tellvane.app?code=1", "http://localhost:81/prefix",
       "http://localhost:81?code=1"},
      {"https://account.tellvane.app", "http://10.0.0.2", "http://10.0.0.2"},
      {"/device?code=1", "http://127.0.0.1:9000", "/device?code=1"},
      {"https:///device", "http://127.0.0.1:9000", "https:///device"},
      {"not a url", "http://127.0.0.1:9000", "not a url"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cloud::rebase_url(c.url, c.base), c.expected) << c.url;
}

TEST(CloudAccountAddress, BaseAddressComesFromTheEnvironmentTrimmed) {
  testing::ScopedEnv env{{"TLVN_CLOUD_BASE_URL", "  http://127.0.0.1:5000//  "}};
  EXPECT_EQ(cloud::cloud_base_url(), "http://127.0.0.1:5000");
  env.set("TLVN_CLOUD_BASE_URL", "   ");
  EXPECT_TRUE(cloud::cloud_base_url().rfind("https://", 0) == 0);
}

} // namespace
} // namespace tellvane::workbench
