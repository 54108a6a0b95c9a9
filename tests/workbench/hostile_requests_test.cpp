// Hostile requests against every route of the workbench's table, over a real socket and byte for
// byte: paths that climb out of the topic folder, bodies too large or malformed, foreign Host
// headers, cross-site writes and clients that trickle their headers. Every answer must be a
// refusal of the right kind, the server must keep serving, and nothing on disk may change.

#include "common/fake_tools.h"
#include "common/raw_http.h"
#include "support/files.h"
#include "workbench/content/topic_files.h"
#include "workbench/project_server.h"
#include "workbench/routes/routes.h"

#include <atomic>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <set>
#include <thread>

namespace tellvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string SECRET = "the-secret-outside-the-topic";

struct Answer {
  int status = 0;
  std::string body;
};

Json json_of_body(const Answer& answer) {
  return json_file::parse(answer.body).value_or(Json());
}

// A route's parameters in the order of its path: name and kind ("", "int" or "path").
std::vector<std::pair<std::string, std::string>> parameters_of(std::string_view path) {
  std::vector<std::pair<std::string, std::string>> out;
  static const std::regex spec(R"(\{([a-z_]+)(?::([a-z]+))?\})");
  const std::string text(path);
  for (std::sregex_iterator it(text.begin(), text.end(), spec), end; it != end; ++it)
    out.emplace_back((*it)[1].str(), (*it)[2].str());
  return out;
}

// The path with every parameter replaced by its value as it goes on the wire.
std::string filled(std::string_view path, const std::map<std::string, std::string>& values) {
  static const std::regex spec(R"(\{([a-z_]+)(?::[a-z]+)?\})");
  std::string out;
  std::string rest(path);
  std::smatch match;
  while (std::regex_search(rest, match, spec)) {
    out += match.prefix().str() + values.at(match[1].str());
    rest = match.suffix().str();
  }
  return out + rest;
}

bool is_write(std::string_view method) {
  return method != "GET";
}

// Every file and folder under `root` with its content, links as their targets; the database and
// the logs change with every request and are left out.
std::map<std::string, std::string> disk_state(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    const std::string name = p.filename().string();
    if (name.find(".db") != std::string::npos || name.find(".log") != std::string::npos ||
        name == "logs")
      continue;
    const std::string key = fs::relative(p, root).string();
    if (fs::is_symlink(p, ec))
      out[key] = "link:" + fs::read_symlink(p, ec).string();
    else if (fs::is_directory(p, ec))
      out[key] = "dir";
    else
      out[key] = files::read_text(p).value_or("<unreadable>");
  }
  return out;
}

class HostileRequests : public testing::ProjectServer {
protected:
  void SetUp() override {
    ProjectServer::SetUp();
    tools_.add("xdg-open", "");
    project_ = make_project(TOPIC);
    testing::write_file(topic_dir(TOPIC) / "content.md", "# 灯塔\n");
    testing::write_file(topic_dir(TOPIC) / "images/s_00.png", "png");
    // What a climb out of the topic folder would reach: a file beside the products, a
    // neighbouring topic, and links inside the topic that point at both.
    testing::write_file(home_ / "outside/secret.txt", SECRET);
    testing::write_file(topic_dir("邻居") / "secret.txt", SECRET);
    fs::create_directory_symlink(home_ / "outside", topic_dir(TOPIC) / "out");
    fs::create_symlink(home_ / "outside/secret.txt", topic_dir(TOPIC) / "images/leak.png");
    before_ = disk_state(home_.path());
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(app_->port()); }

  Answer send(const std::string& method, const std::string& target, const std::string& headers = "",
              const std::string& body = "",
              const std::optional<std::string>& host_header = std::nullopt) {
    testing::RawConnection client(app_->port());
    std::string request = method + " " + target +
                          " HTTP/1.1\r\nHost: " + host_header.value_or(host()) +
                          "\r\nConnection: close\r\n" + headers;
    if (!body.empty() || (is_write(method) && headers.find("Content-Length") == std::string::npos))
      request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    client.send(request + "\r\n" + body);
    const std::string raw = client.read_until("", 30s);
    Answer answer;
    if (raw.size() > 12 && raw.rfind("HTTP/1.1 ", 0) == 0)
      answer.status = std::stoi(raw.substr(9, 3));
    const auto end = raw.find("\r\n\r\n");
    if (end != std::string::npos) answer.body = raw.substr(end + 4);
    return answer;
  }

  // The parameters of a call that reaches the route's work.
  std::map<std::string, std::string> valid_values() const {
    return {{"project_id", std::to_string(project_)},
            {"job_id", "987654"},
            {"batch_id", "987654"},
            {"link_id", "987654"},
            {"ref_index", "0"},
            {"template_key", workbench::percent_encode(CHANNEL)},
            {"topic_name", workbench::percent_encode(TOPIC)},
            {"key", workbench::percent_encode(CHANNEL)},
            {"path", "content.md"},
            {"file", "index.html"},
            {"tab_path", "content"},
            {"group", "deepseek"}};
  }

  // After every hostile request: the server still answers and nothing on disk changed.
  void expect_unharmed(const std::string& label) {
    EXPECT_EQ(send("GET", "/api/ping").status, 200) << "the server stopped serving after " << label;
    const auto now = disk_state(home_.path());
    if (now != before_) {
      for (const auto& [path, content] : now)
        if (!before_.count(path) || before_.at(path) != content)
          ADD_FAILURE() << label << " changed or added " << path;
      for (const auto& [path, content] : before_)
        if (!now.count(path)) ADD_FAILURE() << label << " removed " << path;
      before_ = now;
    }
  }

  static constexpr const char* TOPIC = "灯塔";
  // Nothing may leave this machine: the cloud account and the update check point at a closed
  // local port.
  testing::ScopedEnv env_{{"TLVN_CLOUD_BASE_URL", "http://127.0.0.1:9"},
                          {"VIDEO_MAKER_UPDATE_MANIFEST_URL", "http://127.0.0.1:9/latest.json"}};
  testing::FakeTools tools_;
  std::int64_t project_ = 0;
  std::map<std::string, std::string> before_;
};

// Ways to name a place outside the topic folder, as they go on the wire.
struct Climb {
  std::string label;
  std::string segment; // for a parameter that is one path segment
  std::string path;    // for a parameter that takes the rest of the path
};

std::vector<Climb> climbs(const fs::path& home) {
  const std::string absolute = (home / "outside/secret.txt").string();
  return {
      {"dot-dot", "..", "../../../outside/secret.txt"},
      {"encoded dot-dot", "%2e%2e", "%2e%2e%2f%2e%2e%2f%2e%2e%2foutside%2fsecret.txt"},
      {"encoded slash", "..%2f..%2foutside", "..%2f..%2f..%2f..%2foutside%2fsecret.txt"},
      {"neighbouring topic", "..%2f%E9%82%BB%E5%B1%85", "..%2f%E9%82%BB%E5%B1%85%2fsecret.txt"},
      {"absolute", workbench::percent_encode(absolute), workbench::percent_encode(absolute)},
      {"NUL", "a%00b", "content.md%00.png"},
      {"backslashes", "..%5c..%5coutside", "..%5c..%5c..%5coutside%5csecret.txt"},
      {"link out of the topic", "out", "out/secret.txt"},
      {"file link out of the topic", "leak.png", "images/leak.png"},
  };
}

// Which statuses refuse a climb: a path parameter that names no file (the browser's own
// addresses) may still answer the entry page.
bool refuses(const std::string& kind, const std::string& name, int status) {
  if (name == "tab_path") return status == 200 || status == 404;
  if (kind == "int") return status == 404;
  return status == 400 || status == 403 || status == 404;
}

TEST_F(HostileRequests, ClimbsOutOfTheTopicFolderThroughPathParameters) {
  for (const auto& route : workbench::route_entries()) {
    for (const auto& [name, kind] : parameters_of(route.path)) {
      for (const auto& climb : climbs(home_.path())) {
        // A link is a way out only where the parameter names a file of the topic.
        if (kind != "path" && climb.label.find("link") != std::string::npos) continue;
        auto values = valid_values();
        values[name] = kind == "path" ? climb.path : climb.segment;
        const std::string target = filled(route.path, values);
        const std::string label = std::string(route.method) + " " + std::string(route.path) + " " +
                                  name + "=" + climb.label;
        const Answer answer =
            send(std::string(route.method), target, "", is_write(route.method) ? "{}" : "");
        EXPECT_TRUE(refuses(kind, name, answer.status))
            << label << ": " << answer.status << " " << answer.body;
        EXPECT_EQ(answer.body.find(SECRET), std::string::npos) << label;
        expect_unharmed(label);
      }
    }
  }
}

// Query parameters the routes read, each sent to every route with every climb: a route that
// reads it must refuse the climb, the others ignore it.
TEST_F(HostileRequests, ClimbsOutOfTheTopicFolderThroughQueryParameters) {
  struct Reader {
    std::string method, path, parameter;
    std::set<int> statuses;
  } readers[] = {
      {"DELETE", "/api/projects/{project_id:int}/files", "relative_path", {400, 403, 404}},
      {"GET", "/api/projects/{project_id:int}/scene-prompt", "filename", {400, 403, 404}},
      // Opening a folder falls back to the topic folder itself.
      {"POST", "/api/projects/{project_id:int}/open-folder", "subpath", {200}},
  };
  for (const auto& reader : readers) {
    for (const auto& climb : climbs(home_.path())) {
      const std::string target =
          filled(reader.path, valid_values()) + "?" + reader.parameter + "=" + climb.path;
      const std::string label =
          reader.method + " " + reader.path + " " + reader.parameter + "=" + climb.label;
      const Answer answer = send(reader.method, target);
      EXPECT_TRUE(reader.statuses.count(answer.status))
          << label << ": " << answer.status << " " << answer.body;
      EXPECT_EQ(answer.body.find(SECRET), std::string::npos) << label;
      if (reader.parameter == "subpath") {
        EXPECT_EQ(fs::path(json_of_body(answer)["path"].get<std::string>()), topic_dir(TOPIC))
            << label;
      }
      expect_unharmed(label);
    }
  }
  // Every read, and every write on a project that does not exist, carrying a climb in every
  // query parameter any route reads.
  const Climb climb = climbs(home_.path()).front();
  std::string query = "?download=1&revision=..";
  for (const auto& reader : readers)
    query += "&" + reader.parameter + "=" + climb.path;
  for (const auto& route : workbench::route_entries()) {
    if (is_write(route.method) &&
        std::string_view(route.path).find("{project_id:int}") == std::string_view::npos)
      continue;
    auto values = valid_values();
    values["project_id"] = "987654";
    const std::string label =
        std::string(route.method) + " " + std::string(route.path) + " with climbing queries";
    const Answer answer = send(std::string(route.method), filled(route.path, values) + query, "",
                               is_write(route.method) ? "{}" : "");
    EXPECT_NE(answer.status, 500) << label << ": " << answer.body;
    EXPECT_EQ(answer.body.find(SECRET), std::string::npos) << label;
    expect_unharmed(label);
  }
}

TEST_F(HostileRequests, ClimbsThroughBodiesAndUploadedFileNames) {
  const std::string files = "/api/projects/" + std::to_string(project_) + "/files/batch-delete";
  const std::string uploads = "/api/projects/" + std::to_string(project_) + "/uploads";
  const std::string json = "application/json";
  const std::string form = "multipart/form-data; boundary=b";
  // Where each request may write at all: an upload only inside its topic folder; a new topic
  // only inside the products folder (a channel key that names no channel means the fallback
  // channel, not a folder of that name).
  const std::string in_topic = fs::relative(topic_dir(TOPIC), home_.path()).string() + "/";
  const std::string in_products =
      fs::relative(topic_dir(TOPIC).parent_path().parent_path(), home_.path()).string() + "/";
  struct Case {
    std::string label, target, content_type, body, may_write_under;
  } cases[] = {
      {"batch delete dot-dot", files, json,
       R"({"relative_paths": ["../../../outside/secret.txt"]})", in_topic},
      {"batch delete link", files, json, R"({"relative_paths": ["out/secret.txt"]})", in_topic},
      {"batch delete absolute", files, json,
       Json{{"relative_paths", {(home_ / "outside/secret.txt").string()}}}.dump(), in_topic},
      {"new topic climbing", "/api/projects", json,
       Json{{"topic_name", "../邻居"}, {"template", CHANNEL}}.dump(), in_products},
      {"new topic in another channel folder", "/api/projects", json,
       Json{{"topic_name", "x"}, {"template", "../outside"}}.dump(), in_products},
      {"upload named dot-dot", uploads, form,
       testing::multipart_body({{"files", "x", "../../../outside/secret.txt"}}, "b"), in_topic},
      {"upload named absolute", uploads, form,
       testing::multipart_body({{"files", "x", (home_ / "outside/secret.txt").string()}}, "b"),
       in_topic},
      {"upload through a link", uploads, form,
       testing::multipart_body({{"files", "x", "out/secret.txt"}}, "b"), in_topic},
  };
  for (const auto& c : cases) {
    const Answer answer =
        send("POST", c.target, "Content-Type: " + c.content_type + "\r\n", c.body);
    EXPECT_NE(answer.status, 500) << c.label << ": " << answer.body;
    EXPECT_EQ(files::read_text(home_ / "outside/secret.txt").value_or(""), SECRET) << c.label;
    EXPECT_EQ(files::read_text(topic_dir("邻居") / "secret.txt").value_or(""), SECRET) << c.label;
    const auto now = disk_state(home_.path());
    for (const auto& [path, content] : now)
      if (!before_.count(path)) {
        EXPECT_EQ(path.rfind(c.may_write_under, 0), 0u) << c.label << " wrote " << path;
      }
    before_ = now;
    EXPECT_EQ(send("GET", "/api/ping").status, 200) << c.label;
  }
}

TEST_F(HostileRequests, OversizedBodiesAreRefusedBeforeTheyAreRead) {
  for (const auto& route : workbench::route_entries()) {
    if (!is_write(route.method)) continue;
    const std::string target = filled(route.path, valid_values());
    const std::size_t limit = workbench::body_limit(std::string(route.method), target);
    const std::string label = std::string(route.method) + " " + std::string(route.path);
    // Only the start of the body is sent: the answer must not wait for the rest.
    const Answer answer = send(
        std::string(route.method), target,
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(limit + 1) + "\r\n",
        "{\"topic_name\": \"");
    EXPECT_EQ(answer.status, 413) << label << ": " << answer.body;
    expect_unharmed(label);
  }
}

// Routes that read no body: whatever is sent is not theirs to judge.
const std::set<std::string> TAKES_NO_BODY = {
    "DELETE /api/projects/trash/expired",
    "DELETE /api/projects/{project_id:int}",
    "DELETE /api/projects/{project_id:int}/releases/{link_id:int}",
    "POST /api/projects/{project_id:int}/restore",
    "POST /api/projects/{project_id:int}/open-folder",
    "POST /api/projects/{project_id:int}/content/generate/cancel",
    "POST /api/jobs/{job_id:int}/cancel",
    "POST /api/batches/{batch_id:int}/resume",
    "POST /api/batches/{batch_id:int}/dismiss",
    "POST /api/templates/open-root",
    "POST /api/templates/{key}/open-folder",
    "POST /api/templates/{key}/open-products-folder",
    "POST /api/settings/open-data-folder",
    "POST /api/account/login/start",
    "POST /api/account/login/poll",
    "POST /api/account/logout",
    "POST /api/shutdown",
    "POST /api/projects/{project_id:int}/subtitles/corrections",
};

TEST_F(HostileRequests, MalformedBodiesAndWrongTypesAreClientErrors) {
  const std::vector<std::pair<std::string, std::string>> bodies = {
      {"cut short", R"({"topic_name": "灯)"},
      {"not JSON", "topic_name=x"},
      {"a list", "[1, 2]"},
      {"a string", R"("text")"},
      {"null", "null"},
      {"invalid UTF-8", "{\"topic_name\": \"\xff\xfe\"}"},
      {"deep nesting", std::string(5000, '[') + std::string(5000, ']')},
      {"wrong types",
       R"({"author_notes": 1, "base_revision": "x", "brief": 2, "content": [], "count": "many",
           "key": {}, "metrics": "x", "note": 3, "platform": 4, "position": 5, "prompt": 6,
           "release_tags": 7, "revision": "r", "target_id": "one", "tavily_topic": 8,
           "template": 9, "title": 10, "topic_name": 11, "url": 12, "steps": "full",
           "sync_enabled": "yes", "values": [], "version": {}, "paths": "x", "path": 1,
           "pinned": "yes", "relative_paths": "x", "enabled": "on", "links": {}})"},
  };
  for (const auto& route : workbench::route_entries()) {
    if (!is_write(route.method) ||
        TAKES_NO_BODY.count(std::string(route.method) + " " + std::string(route.path)))
      continue;
    for (const auto& [what, body] : bodies) {
      const std::string label =
          std::string(route.method) + " " + std::string(route.path) + " " + what;
      const Answer answer = send(std::string(route.method), filled(route.path, valid_values()),
                                 "Content-Type: application/json\r\n", body);
      // Routes behind the cloud sign-in refuse before they read the body.
      EXPECT_TRUE(answer.status == 400 || answer.status == 401 || answer.status == 422)
          << label << ": " << answer.status << " " << answer.body;
      EXPECT_TRUE(json_of_body(answer).contains("detail")) << label << ": " << answer.body;
      expect_unharmed(label);
    }
  }
}

TEST_F(HostileRequests, ForeignHostsAndCrossSiteWritesAreRefusedOnEveryRoute) {
  const std::string port = std::to_string(app_->port());
  for (const auto& route : workbench::route_entries()) {
    const std::string target = filled(route.path, valid_values());
    const std::string name = std::string(route.method) + " " + std::string(route.path);
    // DNS rebinding: a page of another site that resolves its name to this machine.
    for (const std::string& foreign :
         {"evil.example:" + port, std::string("evil.example"), "127.0.0.1.evil.example:" + port}) {
      const Answer answer =
          send(std::string(route.method), target, "", is_write(route.method) ? "{}" : "", foreign);
      EXPECT_EQ(answer.status, 403) << name << " Host: " << foreign << ": " << answer.body;
      expect_unharmed(name + " Host: " + foreign);
    }
    if (!is_write(route.method)) continue;
    for (const std::string& headers :
         {std::string("Origin: http://evil.example\r\n"), std::string("Origin: null\r\n"),
          std::string("Sec-Fetch-Site: cross-site\r\n"),
          std::string("Sec-Fetch-Site: same-site\r\n"),
          "Origin: http://localhost:" + port + "\r\n"}) {
      const Answer answer = send(std::string(route.method), target,
                                 headers + "Content-Type: application/json\r\n", "{}");
      EXPECT_EQ(answer.status, 403) << name << " " << headers << answer.body;
      EXPECT_EQ(answer.body.find("Access-Control-Allow-Origin"), std::string::npos);
      expect_unharmed(name + " " + headers);
    }
  }
}

TEST_F(HostileRequests, ClientsTricklingTheirHeadersDoNotStarveOthers) {
  const std::string request = "GET /api/projects HTTP/1.1\r\nHost: " + host() + "\r\nX-Slow: ";
  std::atomic<bool> stop = false;
  std::vector<std::thread> tricklers;
  for (int i = 0; i < 6; ++i)
    tricklers.emplace_back([&, i] {
      testing::RawConnection client(app_->port());
      for (std::size_t sent = 0; !stop; ++sent) {
        client.send(
            std::string(1, sent < request.size() ? request[sent] : static_cast<char>('a' + i)));
        for (int tick = 0; tick < 10 && !stop; ++tick)
          std::this_thread::sleep_for(100ms);
      }
    });
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(send("GET", "/api/ping").status, 200) << "second " << i;
    const Answer projects = send("GET", "/api/projects");
    EXPECT_EQ(projects.status, 200) << "second " << i;
    EXPECT_THAT(projects.body, ::testing::HasSubstr(TOPIC));
  }
  stop = true;
  for (auto& t : tricklers)
    t.join();
  expect_unharmed("trickling clients");
}

} // namespace
} // namespace tellvane
