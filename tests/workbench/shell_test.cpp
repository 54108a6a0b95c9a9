// The workbench shell over real HTTP: entry pages with boot data, static files kept inside the
// static folder, and request bodies refused before they are read.

#include "common/temp_dir.h"
#include "storage/env_store.h"
#include "storage/templates.h"
#include "support/http_client.h"
#include "support/json_file.h"
#include "workbench/served_app.h"

#include <arpa/inet.h>
#include <atomic>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

namespace tellvane::workbench {
namespace {

namespace fs = std::filesystem;

// Result of one raw exchange. status stays 0 unless the answer starts with "HTTP/1.1 ", head holds
// everything before the first blank line, and body holds everything after it.
struct RawResponse {
  int status = 0;
  std::string head;
  std::string body;
};

// Sends bytes exactly as given (no client-side path clean-up, no added headers) and reads the
// answer until the server closes the connection.
RawResponse raw_exchange(int port, const std::string& request) {
  // These checks are EXPECT rather than ASSERT because a fatal assertion cannot return from a
  // function that has a value. A failed socket or connect is recorded, and the exchange still runs
  // to an empty answer.
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_GE(sock, 0);
  // The 10-second receive timeout bounds the read loop below. If the server keeps the connection
  // open, recv fails after the wait and the loop ends with whatever has arrived.
  timeval timeout{10, 0};
  ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  EXPECT_EQ(::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::send(sock, request.data(), request.size(), MSG_NOSIGNAL);
  std::string received;
  char buffer[8192];
  // The loop reads until recv returns 0 (the server closed the connection) or fails. This is why
  // raw() always sends Connection: close.
  for (ssize_t n; (n = ::recv(sock, buffer, sizeof buffer, 0)) > 0;)
    received.append(buffer, static_cast<std::size_t>(n));
  ::close(sock);
  RawResponse out;
  // The answer is split at the first blank line. Without one, substr(0, npos) makes head the whole
  // text and body stays empty.
  const auto split = received.find("\r\n\r\n");
  out.head = received.substr(0, split);
  out.body = split == std::string::npos ? "" : received.substr(split + 4);
  // The status is taken from the three characters after "HTTP/1.1 ". For example, "HTTP/1.1 413
  // Payload…" gives substr(9, 3) = "413".
  if (received.rfind("HTTP/1.1 ", 0) == 0) out.status = std::stoi(received.substr(9, 3));
  return out;
}

// Each test gets a fresh home holding two channels, one with markup in its folder and display
// name. The served app uses a static folder under that home, so tests can write files and then ask
// the server for them.
class Shell : public ::testing::Test {
protected:
  void SetUp() override {
    testing::make_channel(home_ / "模板文件", "单人讲故事",
                          R"({"name": "讲故事", "release_tags": "#t"})");
    // This hostile channel gives the escaping checks something to find. Its name would close a
    // script element and open a bold tag if it were written out unescaped.
    testing::make_channel(
        home_ / "模板文件", "我的<频道>",
        R"({"name": "</script><b>名</b>", "mode": "article", "release_tags": "#t"})");
    // The templates are loaded before the app is constructed, so the boot data and the drawn list
    // both see these channels.
    templates::load_templates(home_ / "模板文件");

    auto paths = AppPaths::for_home(home_.path(), TELLVANE_EXECUTABLE);
    paths.static_dir = home_ / "static";
    // Any job child runs sh -c "exit 0" with "pipeline" as its $0, so started jobs finish at once
    // without real work.
    paths.pipeline_command = {"sh", "-c", "exit 0", "pipeline"};
    fs::create_directories(paths.static_dir);
    app_.emplace(paths);
    // The port is read after emplace, once the app is serving. Both get() and raw() build their
    // addresses from it.
    port_ = app_->port();
  }
  fs::path static_dir() const { return home_ / "static"; }
  // This goes through the HTTP client, which may tidy the path. Tests that need the exact bytes on
  // the wire use raw() instead.
  http::Response get(const std::string& path) {
    http::Request request;
    request.url = "http://127.0.0.1:" + std::to_string(port_) + path;
    return http::perform(request);
  }
  // Each line in extra_headers must end in \r\n. The added \r\n ends the head, and the body
  // follows as given; no Content-Length is added, so callers declare it themselves.
  RawResponse raw(const std::string& method, const std::string& target,
                  const std::string& extra_headers = "", const std::string& body = "") {
    return raw_exchange(port_, method + " " + target +
                                   " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                                   "\r\nConnection: close\r\n" + extra_headers + "\r\n" + body);
  }
  // The boot data of an entry page answer.
  static Json boot_data_of(const std::string& page) {
    // Returns the JSON between the script opening and the first ";</script>" after it. It returns
    // null when either marker is missing or the text does not parse.
    const std::string open = "<script>window.APP_DATA=";
    const auto start = page.find(open);
    const auto end = page.find(";</script>", start);
    if (start == std::string::npos || end == std::string::npos) return nullptr;
    return json_file::parse(page.substr(start + open.size(), end - start - open.size()))
        .value_or(nullptr);
  }

  testing::TempDir home_;
  std::optional<testing::ServedApp> app_;
  int port_ = 0;
};

// The built index.html is served for each front-end route, including nested project routes and a
// query string. Non-numeric project ids and unknown paths still get 404.
TEST_F(Shell, EveryEntryAddressServesTheBuiltPageWithBootData) {
  testing::write_file(static_dir() / "dist" / "index.html",
                      "<!doctype html><html><head><title>t</title></head><body></body></html>");
  const std::vector<std::string> addresses = {
      "/",          "/content",         "/production",         "/results",
      "/releases",  "/config",          "/whats-new",          "/keys",
      "/changelog", "/projects/12",     "/projects/12/script", "/projects/12/production/images/3",
      "/batches/3", "/config?tab=keys",
  };
  for (const auto& address : addresses) {
    auto response = get(address);
    EXPECT_EQ(response.status, 200) << address;
    EXPECT_EQ(response.header("content-type").rfind("text/html", 0), 0u) << address;
    const auto script = response.body.find("<script>window.APP_DATA=");
    EXPECT_NE(script, std::string::npos) << address;
    // The boot script goes just before </head>, followed by a newline and two spaces. The page's
    // own opening stays byte for byte at the start, as the next check shows.
    EXPECT_NE(response.body.find(";</script>\n  </head>"), std::string::npos) << address;
    EXPECT_EQ(response.body.rfind("<!doctype html><html><head><title>t</title>", 0), 0u) << address;
  }
  EXPECT_EQ(get("/projects/abc").status, 404);
  EXPECT_EQ(get("/unknown-page").status, 404);
}

// The workbench page carries its list drawn as markup, so that topics can be opened before the
// application has loaded; every name in it is text, not markup.
TEST_F(Shell, TheWorkbenchPageDrawsItsListBeforeTheApplicationStarts) {
  testing::write_file(static_dir() / "dist" / "index.html",
                      "<html><head></head><body><div id=\"app\"></div></body></html>");
  // Creates a topic through the API. It returns the new id, or 0 when the answer is not JSON or
  // has no id.
  auto create = [&](const std::string& name) {
    http::Request request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(port_) + "/api/projects";
    request.headers = {{"Content-Type", "application/json"}};
    request.body = json_file::dump(Json{{"topic_name", name}, {"template", "单人讲故事"}});
    const auto response = http::perform(request);
    EXPECT_EQ(response.status, 200) << response.body;
    return json_file::parse(response.body).value_or(Json::object()).value("id", 0);
  };
  const int first = create("灯塔");
  // Folder names keep no "<" or ">", but "&" and quotes stay.
  const int hostile = create("鱼&熊掌 '二选一'");
  http::Request pin;
  pin.method = "PATCH";
  pin.url = "http://127.0.0.1:" + std::to_string(port_) + "/api/projects/" + std::to_string(first) +
            "/pin";
  pin.headers = {{"Content-Type", "application/json"}};
  pin.body = R"({"pinned": true})";
  // The first topic is pinned so that its row must sort ahead of the hostile one.
  ASSERT_EQ(http::perform(pin).status, 200);

  const std::string page = get("/").body;
  const auto at = [&](const std::string& part) { return page.find(part); };
  // Pinned first, then the others; the rows link to the topics' pages.
  const std::string pinned_row =
      "<div class=\"row pinned\" data-project=\"" + std::to_string(first) +
      "\"><span class=\"drag\"></span>" + "<span class=\"pin-mark\">★</span><a class=\"name\" " +
      "href=\"/projects/" + std::to_string(first) + "/material\">灯塔</a></div>";
  ASSERT_NE(at(pinned_row), std::string::npos) << page;
  const auto hostile_row = at("data-project=\"" + std::to_string(hostile) + "\"");
  ASSERT_NE(hostile_row, std::string::npos) << page;
  EXPECT_LT(at(pinned_row), hostile_row);
  // The ampersand and single quotes are escaped as &amp; and &#39;, so the name stays text inside
  // the link.
  EXPECT_NE(at("鱼&amp;熊掌 &#39;二选一&#39;</a>"), std::string::npos) << page;
  // Every channel has its section, with its name as text; an empty one says how to start.
  EXPECT_NE(at("<section class=\"group panel\" data-channel=\"我的&lt;频道&gt;\">"
               "<header class=\"group-head\"><span class=\"group-name\">&lt;/script&gt;"
               "&lt;b&gt;名&lt;/b&gt;</span><span class=\"muted\">0 个主题</span></header>"
               "<div class=\"empty-row muted\">"),
            std::string::npos)
      << page;
  // The storytelling channel now holds both created topics. The empty hostile channel showed "0
  // 个主题" above.
  EXPECT_NE(at("<span class=\"muted\">2 个主题</span>"), std::string::npos);
  // Other pages start empty: their data comes with the application.
  EXPECT_NE(get("/projects/1").body.find("<div id=\"app\"></div>"), std::string::npos);
}

TEST_F(Shell, BootDataFollowsTheCurrentChannelsAndSettingsTable) {
  // The index has no </head>, so the server must put the script at the very front of the page.
  testing::write_file(static_dir() / "dist" / "index.html", "<div id=app></div>");
  app_->app().state().db.create_project("话题", "单人讲故事");
  auto first = get("/");
  // A page without </head> gets the script in front.
  EXPECT_EQ(first.body.rfind("<script>window.APP_DATA=", 0), 0u);
  EXPECT_NE(first.body.find(";</script><div id=app></div>"), std::string::npos);
  // A channel name cannot end the script element early.
  EXPECT_EQ(first.body.find("</script><b>"), std::string::npos);

  const Json data = boot_data_of(first.body);
  ASSERT_TRUE(data.is_object()) << first.body;
  std::vector<std::string> members;
  // Member names are collected in the order the object gives them, and the comparison with
  // expected is a list comparison. Reordering the boot data therefore fails this test.
  for (const auto& [name, _] : data.items())
    members.push_back(name);
  std::vector<std::string> expected = {"templates",    "secretKeys",    "secretMetadata",
                                       "secretGroups", "builtinLocked", "builtinKeys",
                                       "installed"};
  // appVersion appears only when app_version() yields a value, and it must then equal that value.
  if (const auto version = app_version()) {
    expected.push_back("appVersion");
    EXPECT_EQ(data["appVersion"], *version);
  }
  expected.push_back("voicePreviews");
  // The workbench page carries its project list; the other pages do not.
  expected.push_back("projects");
  expected.push_back("settingsStatus");
  EXPECT_EQ(members, expected);
  // settingsStatus must match what the secrets route answers at the same moment, and projects must
  // match the project list route.
  EXPECT_EQ(data["settingsStatus"], Json::parse(get("/api/settings/secrets").body)["status"]);
  ASSERT_EQ(data["projects"].size(), 1u);
  EXPECT_EQ(data["projects"], Json::parse(get("/api/projects").body));
  EXPECT_EQ(data["secretKeys"], Json(env_store::SECRET_KEYS));
  EXPECT_EQ(data["secretMetadata"], env_store::secret_metadata());
  EXPECT_EQ(data["secretGroups"], env_store::secret_groups());
  EXPECT_EQ(data["builtinLocked"], true);
  EXPECT_EQ(data["installed"], false);
  // All three built-in keys are listed even though only one of them exists as a channel in this
  // home.
  EXPECT_EQ(data["builtinKeys"], (Json::array({"单人图文", "单人讲故事", "双人讲故事"})));
  ASSERT_EQ(data["templates"].size(), 2u);
  for (const auto& channel : data["templates"]) {
    if (channel["key"] == "单人讲故事") {
      EXPECT_EQ(channel, (Json{{"key", "单人讲故事"},
                               {"name", "讲故事"},
                               {"builtin", true},
                               {"mode", "video"},
                               {"generate_cover_landscape", true},
                               {"generate_cover_portrait", true}}));
    } else {
      EXPECT_EQ(channel["name"], "</script><b>名</b>");
      EXPECT_EQ(channel["builtin"], false);
      EXPECT_EQ(channel["mode"], "article");
    }
  }

  // A channel added after start shows up in the next page once reload_templates runs, with no
  // restart. The /content page carries neither projects nor settingsStatus.
  testing::make_channel(home_ / "模板文件", "新频道", R"({"name": "新的", "release_tags": "#t"})");
  templates::reload_templates();
  const Json later = boot_data_of(get("/content").body);
  ASSERT_EQ(later["templates"].size(), 3u);
  EXPECT_FALSE(later.contains("projects"));
  EXPECT_FALSE(later.contains("settingsStatus"));
}

// No index.html is written, so the server draws its own page. It escapes channel names, carries no
// APP_DATA, and names every secret key and group label.
TEST_F(Shell, MissingBuiltPageFallsBackToAnEscapedServerPage) {
  auto response = get("/");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.header("content-type").rfind("text/html", 0), 0u);
  const std::string& page = response.body;
  EXPECT_NE(page.find("我的&lt;频道&gt;"), std::string::npos);
  EXPECT_NE(page.find("&lt;/script&gt;&lt;b&gt;名&lt;/b&gt;"), std::string::npos);
  EXPECT_EQ(page.find("<b>名"), std::string::npos);
  EXPECT_EQ(page.find("APP_DATA"), std::string::npos);
  for (const auto& key : env_store::SECRET_KEYS)
    EXPECT_NE(page.find(key), std::string::npos) << key;
  for (const auto& group : env_store::SECRET_GROUPS)
    EXPECT_NE(page.find(group.label), std::string::npos) << group.key;
  EXPECT_NE(page.find("DeepSeek API 密钥"), std::string::npos);
}

// The type is chosen by extension regardless of case, as UPPER.JS shows; .map is served as JSON,
// and an unknown extension falls back to application/octet-stream.
TEST_F(Shell, StaticFilesCarryTheirContentTypes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"assets/app.js", "text/javascript"},   {"assets/chunk.mjs", "text/javascript"},
      {"assets/app.css", "text/css"},         {"assets/app.js.map", "application/json"},
      {"data.json", "application/json"},      {"logo.svg", "image/svg+xml"},
      {"engine.wasm", "application/wasm"},    {"tts-previews/zh_voice.mp3", "audio/mpeg"},
      {"ASSETS/UPPER.JS", "text/javascript"}, {"blob.bin", "application/octet-stream"},
  };
  for (const auto& [file, type] : cases) {
    testing::write_file(static_dir() / "dist" / file, "content of " + file);
    auto response = get("/static/dist/" + file);
    EXPECT_EQ(response.status, 200) << file;
    EXPECT_EQ(response.header("content-type"), type) << file;
    EXPECT_EQ(response.body, "content of " + file);
  }
  // A missing file and the folders themselves all answer 404 with the JSON detail "Not Found",
  // never a directory listing.
  auto missing = get("/static/dist/none.js");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(*json_file::parse(missing.body), (Json{{"detail", "Not Found"}}));
  EXPECT_EQ(get("/static/").status, 404);
  EXPECT_EQ(get("/static/dist").status, 404);
}

TEST_F(Shell, StaticFilesAreAnsweredWholeAndPlain) {
  // A range beyond a small file once made the server read past the end of its body, and
  // compressing every answer anew cost seconds on the first page load.
  testing::write_file(static_dir() / "dist" / "app.js", "0123456789");
  // Every range is ignored: "20-" starts past the 10-byte file, "0-100" runs past its end, and
  // "2-4" lies inside it. Each still gets status 200 and the whole file.
  for (const char* headers : {"Range: bytes=20-\r\n", "Range: bytes=0-100\r\n",
                              "Range: bytes=2-4\r\n", "Accept-Encoding: gzip, deflate, br\r\n"}) {
    auto response = raw("GET", "/static/dist/app.js", headers);
    EXPECT_EQ(response.status, 200) << headers;
    EXPECT_NE(response.body.find("0123456789"), std::string::npos) << headers;
    EXPECT_EQ(response.head.find("Content-Encoding"), std::string::npos) << headers;
  }
}

TEST_F(Shell, AnswersAreNeverCompressed) {
  // The browser asks for Brotli, which the server library ran at its slowest setting on every
  // answer: seconds for the project list of a large products folder.
  for (const char* target : {"/api/projects", "/api/ping", "/"}) {
    // raw() is used so that the Accept-Encoding header reaches the server exactly as a browser
    // sends it.
    auto response = raw("GET", target, "Accept-Encoding: gzip, deflate, br, zstd\r\n");
    EXPECT_EQ(response.status, 200) << target;
    EXPECT_EQ(response.head.find("Content-Encoding"), std::string::npos) << target;
  }
}

TEST_F(Shell, StaticPathsCannotLeaveTheStaticFolder) {
  const std::string secret = "TOP-SECRET-CONTENT";
  testing::write_file(home_ / "secret.txt", secret);
  testing::write_file(home_ / "outside" / "secret.txt", secret);
  testing::write_file(static_dir() / "dist" / "ok.txt", "fine");
  // The links test where the final target lies rather than the path spelled out. The file and
  // folder links pointing out of the static folder must fail, while the link to a file inside it
  // is served.
  fs::create_symlink(home_ / "secret.txt", static_dir() / "link-out.txt");
  fs::create_directory_symlink(home_ / "outside", static_dir() / "dir-out");
  fs::create_symlink(static_dir() / "dist" / "ok.txt", static_dir() / "link-in.txt");
  const std::string absolute = (home_ / "secret.txt").string();

  struct Case {
    std::string target;
    int status;
  };
  // These cases cover plain, percent-encoded and mixed-case dot segments, encoded slashes, a NUL,
  // and an absolute path after /static/. Each must answer 404 without the secret in the body.
  const std::vector<Case> cases = {
      {"/static/../secret.txt", 404},       {"/static/dist/../../secret.txt", 404},
      {"/static/%2e%2e/secret.txt", 404},   {"/static/..%2fsecret.txt", 404},
      {"/static/%2E%2E%2Fsecret.txt", 404}, {"/static/" + absolute, 404},
      {"/static//" + absolute, 404},        {"/static/link-out.txt", 404},
      {"/static/dir-out/secret.txt", 404},  {"/static/dist/..%00/secret.txt", 404},
      {"/static/dist/ok.txt", 200},         {"/static/dist/./ok.txt", 200},
      {"/static/link-in.txt", 200},
  };
  for (const auto& c : cases) {
    auto response = raw("GET", c.target);
    EXPECT_EQ(response.status, c.status) << c.target;
    EXPECT_EQ(response.body.find(secret), std::string::npos) << c.target;
    if (c.status == 404)
      EXPECT_EQ(json_file::parse(response.body).value_or(nullptr), (Json{{"detail", "Not Found"}}))
          << c.target;
    else
      EXPECT_EQ(response.body, "fine") << c.target;
  }
  // Nothing in the exchange may change the file outside the static folder.
  EXPECT_EQ(testing::read_file(home_ / "secret.txt"), secret);
}

TEST_F(Shell, OversizedOrUnmeasuredBodiesAreRefusedBeforeAnythingRuns) {
  const std::int64_t project =
      app_->app().state().db.create_project("话题", "单人讲故事")["id"].get<std::int64_t>();
  // This counts runs of the shutdown hook. It must stay 0, which shows the oversized and chunked
  // /api/shutdown requests were refused before the route ran.
  std::atomic<int> hook_runs = 0;
  app_->app().register_shutdown_hook([&] { ++hook_runs; });
  const std::string jobs = "/api/projects/" + std::to_string(project) + "/jobs";
  // The cap is 2 MiB, and "over" is one byte past it: 2 * 1024 * 1024 + 1 = 2097153.
  const std::string over = std::to_string(2 * 1024 * 1024 + 1);

  struct Case {
    const char* name;
    std::string target;
    std::string headers;
    std::string body;
    int status;
    std::string detail;
  };
  // The first case declares 2097153 bytes but sends only 20. The 413 still comes back, so the
  // refusal rests on the header alone and the server does not wait for a body.
  const std::vector<Case> cases = {
      {"declared length over the cap", jobs,
       "Content-Type: application/json\r\nContent-Length: " + over + "\r\n",
       "{\"steps\": [\"audio\"]}", 413, "request body too large"},
      {"huge declared length", jobs, "Content-Length: 99999999999999\r\n", "", 413,
       "request body too large"},
      {"shutdown with an oversized body", "/api/shutdown", "Content-Length: " + over + "\r\n", "",
       413, "request body too large"},
      {"chunked body has no length to check", jobs,
       "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n",
       "14\r\n{\"steps\": [\"audio\"]}\r\n0\r\n\r\n", 411, "request body needs a Content-Length"},
      {"chunked shutdown", "/api/shutdown", "Transfer-Encoding: chunked\r\n", "0\r\n\r\n", 411,
       "request body needs a Content-Length"},
      {"length that is not a number", jobs, "Content-Length: 12abc\r\n", "", 400,
       "invalid Content-Length"},
      {"negative length", jobs, "Content-Length: -1\r\n", "", 400, "invalid Content-Length"},
  };
  for (const auto& c : cases) {
    auto response = raw("POST", c.target, c.headers, c.body);
    EXPECT_EQ(response.status, c.status) << c.name;
    EXPECT_EQ(json_file::parse(response.body).value_or(nullptr), (Json{{"detail", c.detail}}))
        << c.name;
  }
  // None of the refused posts to the jobs route created a job for the project.
  EXPECT_FALSE(app_->app().state().db.get_latest_job(project).has_value());
  EXPECT_EQ(hook_runs.load(), 0);

  // An ordinary client asks first (Expect: 100-continue) and never has to send the body.
  http::Request big;
  big.method = "POST";
  big.url = "http://127.0.0.1:" + std::to_string(port_) + jobs;
  big.headers = {{"Content-Type", "application/json"}};
  // The padding makes the body about 3 MiB, well over the cap.
  big.body = "{\"steps\": [\"audio\"], \"pad\": \"" + std::string(3 * 1024 * 1024, 'x') + "\"}";
  auto refused = http::perform(big);
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(*json_file::parse(refused.body), (Json{{"detail", "request body too large"}}));
  EXPECT_FALSE(app_->app().state().db.get_latest_job(project).has_value());

  // A body under the cap reaches the route (which answers for itself).
  big.body = "[" + std::string(1024 * 1024, ' ') + "]";
  // A body of 1 MiB plus two brackets is under the cap, so it reaches the route. The route answers
  // 422 because an array is not the object it expects, and still no job is created.
  EXPECT_EQ(http::perform(big).status, 422);
  EXPECT_FALSE(app_->app().state().db.get_latest_job(project).has_value());
}

} // namespace
} // namespace tellvane::workbench
