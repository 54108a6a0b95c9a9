#pragma once

// A workbench over a user home with two channels, for the project, file and content routes:
// requests by a ready-made client and byte for byte, multipart bodies, projects made directly.

#include "common/raw_http.h"
#include "common/temp_dir.h"
#include "storage/templates.h"
#include "support/http_client.h"
#include "support/json_file.h"
#include "workbench/served_app.h"

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tellvane::testing {

// One part of a multipart form: a file when `filename` is set, else a plain field.
struct FormPart {
  std::string name;
  std::string content;
  std::optional<std::string> filename = std::nullopt;
};

inline std::string multipart_body(const std::vector<FormPart>& parts, const std::string& boundary) {
  std::string body;
  for (const auto& part : parts) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + part.name + "\"";
    if (part.filename) body += "; filename=\"" + *part.filename + "\"";
    body += "\r\n";
    if (part.filename) body += "Content-Type: application/octet-stream\r\n";
    body += "\r\n" + part.content + "\r\n";
  }
  return body + "--" + boundary + "--\r\n";
}

class ProjectServer : public ::testing::Test {
protected:
  static constexpr const char* CHANNEL = "青简人物志";
  static constexpr const char* ARTICLE_CHANNEL = "图文频道";

  void SetUp() override {
    make_channel(home_ / "模板文件", CHANNEL);
    make_channel(home_ / "模板文件", ARTICLE_CHANNEL,
                 R"({"mode": "article", "release_tags": "#t"})");
    templates::load_templates(home_ / "模板文件");
    app_.emplace(workbench::AppPaths::for_home(home_.path(), TELLVANE_EXECUTABLE));
  }
  void TearDown() override { app_.reset(); }

  workbench::AppState& state() { return app_->app().state(); }
  std::filesystem::path products() const { return home_ / "产物"; }
  std::filesystem::path topic_dir(const std::string& topic, const std::string& channel = CHANNEL) {
    return products() / channel / topic;
  }

  http::Response call(const std::string& method, const std::string& path,
                      const std::string& body = "",
                      std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::Request request;
    request.method = method;
    request.url = "http://127.0.0.1:" + std::to_string(app_->port()) + path;
    request.body = body;
    request.timeout_seconds = 60;
    if (!body.empty() && headers.empty()) headers = {{"Content-Type", "application/json"}};
    request.headers = std::move(headers);
    return http::perform(request);
  }
  static Json json_of(const http::Response& response) {
    return json_file::parse(response.body).value_or(Json());
  }
  static Json detail_of(const http::Response& response) { return json_of(response)["detail"]; }

  http::Response upload(std::int64_t project_id, const std::vector<FormPart>& parts) {
    const std::string boundary = "----tellvane-test-boundary";
    return call("POST", "/api/projects/" + std::to_string(project_id) + "/uploads",
                multipart_body(parts, boundary),
                {{"Content-Type", "multipart/form-data; boundary=" + boundary}});
  }

  // A request sent exactly as written (paths a client library would normalise, bodies it
  // would not send); the answer as received, up to the end of its body.
  std::string raw(const std::string& request_line, const std::string& extra_headers = "",
                  const std::string& body = "") {
    RawConnection client(app_->port());
    client.send(request_line + "\r\nHost: 127.0.0.1:" + std::to_string(app_->port()) +
                "\r\nConnection: close\r\n" + extra_headers + "\r\n" + body);
    return client.read_until("", std::chrono::seconds(10));
  }
  static int status_of(const std::string& raw_answer) {
    return raw_answer.size() > 12 ? std::stoi(raw_answer.substr(9, 3)) : 0;
  }

  // A live project with its folders, made the way the create route makes it.
  std::int64_t make_project(const std::string& topic, const std::string& channel = CHANNEL) {
    auto response = call("POST", "/api/projects",
                         json_file::dump(Json{{"topic_name", topic}, {"template", channel}}, -1));
    EXPECT_EQ(response.status, 200) << response.body;
    return json_of(response)["id"].get<std::int64_t>();
  }

  TempDir home_;
  std::optional<ServedApp> app_;
};

} // namespace tellvane::testing
