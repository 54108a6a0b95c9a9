// The voice samples the page is told about: the boot data names every sample file that can be
// played, and its address is answered by the static file route.

#include "common/temp_dir.h"
#include "storage/templates.h"
#include "support/http_client.h"
#include "support/json_file.h"
#include "workbench/served_app.h"

#include <gtest/gtest.h>

namespace tellvane::workbench {
namespace {

namespace fs = std::filesystem;

class VoicePreviews : public ::testing::Test {
protected:
  void SetUp() override {
    testing::make_channel(home_ / "模板文件", "单人讲故事",
                          R"({"name": "讲故事", "release_tags": "#t"})");
    templates::load_templates(home_ / "模板文件");
    auto paths = AppPaths::for_home(home_.path(), TELLVANE_EXECUTABLE);
    paths.static_dir = home_ / "static";
    paths.pipeline_command = {"sh", "-c", "exit 0", "pipeline"};
    testing::write_file(paths.static_dir / "dist" / "index.html",
                        "<html><head></head><body></body></html>");
    app_.emplace(paths);
  }
  fs::path previews() const { return home_ / "static" / "tts-previews"; }
  http::Response get(const std::string& path) {
    http::Request request;
    request.url = "http://127.0.0.1:" + std::to_string(app_->port()) + path;
    return http::perform(request);
  }
  Json boot_previews() {
    const std::string page = get("/config").body;
    const std::string open = "<script>window.APP_DATA=";
    const auto start = page.find(open);
    const auto end = page.find(";</script>", start);
    if (start == std::string::npos || end == std::string::npos) return nullptr;
    const auto data = json_file::parse(page.substr(start + open.size(), end - start - open.size()));
    return data ? (*data)["voicePreviews"] : Json(nullptr);
  }

  testing::TempDir home_;
  std::optional<testing::ServedApp> app_;
};

TEST_F(VoicePreviews, ASampleMadeWhileTheWorkbenchRunsShowsOnTheNextPage) {
  EXPECT_EQ(boot_previews(), Json::object());
  testing::write_file(previews() / "zh_new_uranus_bigtts.mp3", "ID3");
  EXPECT_EQ(boot_previews(),
            (Json{{"zh_new_uranus_bigtts", "/static/tts-previews/zh_new_uranus_bigtts.mp3"}}));
}

TEST_F(VoicePreviews, OnlyPlayableSamplesWithPlainVoiceIdsAreNamed) {
  testing::write_file(previews() / "zh_male_a_v2_saturn_bigtts.mp3", "ID3 sample bytes");
  testing::write_file(previews() / "en_female_b_uranus_bigtts.mp3", "ID3 other");
  testing::write_file(previews() / "zh_empty_uranus_bigtts.mp3", ""); // a failed run's leftover
  testing::write_file(previews() / "has space.mp3", "ID3");           // not a voice id
  testing::write_file(previews() / "notes.txt", "not a sample");
  fs::create_directories(previews() / "folder.mp3");

  EXPECT_EQ(boot_previews(), (Json{{"en_female_b_uranus_bigtts",
                                    "/static/tts-previews/en_female_b_uranus_bigtts.mp3"},
                                   {"zh_male_a_v2_saturn_bigtts",
                                    "/static/tts-previews/zh_male_a_v2_saturn_bigtts.mp3"}}));

  const auto sample = get("/static/tts-previews/zh_male_a_v2_saturn_bigtts.mp3");
  EXPECT_EQ(sample.status, 200);
  EXPECT_EQ(sample.header("content-type"), "audio/mpeg");
  EXPECT_EQ(sample.body, "ID3 sample bytes");
}

} // namespace
} // namespace tellvane::workbench
