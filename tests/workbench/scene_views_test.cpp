// Which prompt made a scene image or a cover (the timeline first, then the script), and whether
// every scene image the next video needs is there.

#include "support/json_file.h"
#include "workbench/project_server.h"

namespace tellvane::workbench {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

constexpr const char* SCRIPT = R"(# 灯塔

## 图片提示词
### 横屏封面图（16:9）
海边灯塔，清晨，横构图。

### 竖屏封面图（3:4）
灯塔竖构图，浪花拍岸。

### 场景图
1. 守塔人推开木门。
2. 灯室里擦拭透镜。
3. 夜里灯光扫过海面。
)";

class SceneViews : public testing::ProjectServer {
protected:
  void SetUp() override {
    ProjectServer::SetUp();
    id_ = make_project("灯塔");
    root_ = topic_dir("灯塔");
  }
  http::Response prompt_of(const std::string& filename) {
    return call("GET", "/api/projects/" + std::to_string(id_) +
                           "/scene-prompt?filename=" + percent(filename));
  }
  static std::string percent(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
      if (std::isalnum(c) || c == '_' || c == '.') {
        out += static_cast<char>(c);
      } else {
        char buf[4];
        std::snprintf(buf, sizeof buf, "%%%02X", c);
        out += buf;
      }
    }
    return out;
  }
  Json status() {
    auto response = call("GET", "/api/projects/" + std::to_string(id_) + "/scene-images/status");
    EXPECT_EQ(response.status, 200) << response.body;
    return json_of(response);
  }

  std::int64_t id_ = 0;
  fs::path root_;
};

TEST_F(SceneViews, PromptsComeFromTheTimelineFirstThenTheScript) {
  write_file(root_ / "content.md", SCRIPT);
  // Scene 1 as actually sent for the video; scene 3 planned with an empty prompt.
  json_file::write(
      root_ / "audio" / "scene_timeline.json",
      Json{{"scenes", Json::array({Json{{"index", 1}, {"prompt", " 时间线里的第一张 "}},
                                   Json{{"index", 3}, {"prompt", ""}},
                                   Json{{"index", 3}, {"prompt", "后面的同号场景"}}})}});
  const struct {
    const char* filename;
    Json answer;
  } cases[] = {
      {"s_01.png", Json{{"filename", "s_01.png"},
                        {"index", 1},
                        {"prompt", "时间线里的第一张"},
                        {"source", "timeline"}}},
      {"s_2.jpg", Json{{"filename", "s_2.jpg"},
                       {"index", 2},
                       {"prompt", "灯室里擦拭透镜。"},
                       {"source", "content"}}},
      {" S_03.PNG ", Json{{"filename", "S_03.PNG"},
                          {"index", 3},
                          {"prompt", "夜里灯光扫过海面。"},
                          {"source", "content"}}},
      {"s_00.png", Json{{"filename", "s_00.png"},
                        {"index", 0},
                        {"prompt", "海边灯塔，清晨，横构图。"},
                        {"source", "content"}}},
      {"S_00.WEBP", Json{{"filename", "S_00.WEBP"},
                         {"index", 0},
                         {"prompt", "海边灯塔，清晨，横构图。"},
                         {"source", "content"}}},
      {"3比4竖屏封面.png", Json{{"filename", "3比4竖屏封面.png"},
                                {"index", 0},
                                {"prompt", "灯塔竖构图，浪花拍岸。"},
                                {"source", "content"}}},
      {"旧版竖屏封面.jpg", Json{{"filename", "旧版竖屏封面.jpg"},
                                {"index", 0},
                                {"prompt", "灯塔竖构图，浪花拍岸。"},
                                {"source", "content"}}},
  };
  for (const auto& c : cases) {
    auto response = prompt_of(c.filename);
    ASSERT_EQ(response.status, 200) << c.filename << ": " << response.body;
    EXPECT_EQ(json_of(response), c.answer) << c.filename;
  }
}

TEST_F(SceneViews, NamesOutsideTheConventionAndPromptsNowhere) {
  write_file(root_ / "content.md", SCRIPT);
  const struct {
    const char* filename;
    int status;
    const char* detail;
  } cases[] = {
      {"4比3横屏封面.png", 400, "filename='4比3横屏封面.png' 不符合 s_NN.png 命名约定"},
      {" cover.gif", 400, "filename=' cover.gif' 不符合 s_NN.png 命名约定"},
      {"s_01.gif", 400, "filename='s_01.gif' 不符合 s_NN.png 命名约定"},
      {"s_000.png", 400, "场景编号需从 1 起"},
      {"s_09.png", 404, "没有找到 s_09.png 对应的提示词，timeline 与 content.md 里都查不到第 9 张"},
      {"s_99999999999999999999.png", 404,
       "没有找到 s_99999999999999999999.png 对应的提示词，timeline 与 content.md 里都查不到第 "
       "99999999999999999999 张"},
  };
  for (const auto& c : cases) {
    auto response = prompt_of(c.filename);
    EXPECT_EQ(response.status, c.status) << c.filename;
    EXPECT_EQ(detail_of(response), c.detail) << c.filename;
  }
  EXPECT_EQ(call("GET", "/api/projects/" + std::to_string(id_) + "/scene-prompt").status, 422);
  EXPECT_EQ(detail_of(call("GET", "/api/projects/999/scene-prompt?filename=s_01.png")),
            "project not found");
}

TEST_F(SceneViews, WithoutAScriptOnlyTheTimelineKnowsPrompts) {
  json_file::write(root_ / "audio" / "scene_timeline.json",
                   Json{{"scenes", Json::array({Json{{"index", 1}, {"prompt", "只在时间线里"}}})}});
  EXPECT_EQ(json_of(prompt_of("s_01.png"))["prompt"], "只在时间线里");
  auto cover = prompt_of("s_00.png");
  EXPECT_EQ(cover.status, 404);
  EXPECT_EQ(detail_of(cover), "content.md 里没有找到 s_00.png 对应的封面提示词");
  EXPECT_EQ(prompt_of("s_02.png").status, 404);

  // A damaged timeline is no timeline.
  write_file(root_ / "audio" / "scene_timeline.json", "{\"scenes\": [");
  EXPECT_EQ(prompt_of("s_01.png").status, 404);
}

TEST_F(SceneViews, StatusCountsTheImagesTheNextVideoNeeds) {
  EXPECT_EQ(status(), (Json{{"expected_count", 0},
                            {"present_count", 0},
                            {"missing", Json::array()},
                            {"complete", true}}));

  write_file(root_ / "content.md", SCRIPT);
  write_file(root_ / "images" / "s_01.png", "png");
  EXPECT_EQ(status(), (Json{{"expected_count", 3},
                            {"present_count", 1},
                            {"missing", Json::array({"s_02.png", "s_03.png"})},
                            {"complete", false}}));

  // A timeline planned from this script keeps two of its three scenes.
  json_file::write(
      root_ / "audio" / "scene_timeline.json",
      Json{{"scenes", Json::array({Json{{"index", 1}, {"prompt", "守塔人推开木门。"}},
                                   Json{{"index", 2}, {"prompt", "夜里灯光扫过海面。"}}})}});
  write_file(root_ / "images" / "s_02.png", "png");
  EXPECT_EQ(status(), (Json{{"expected_count", 2},
                            {"present_count", 2},
                            {"missing", Json::array()},
                            {"complete", true}}));

  // A timeline of an older script no longer counts.
  write_file(root_ / "content.md", std::string(SCRIPT) + "4. 清晨灯塔熄灯。\n");
  json_file::write(root_ / "audio" / "scene_timeline.json",
                   Json{{"scenes", Json::array({Json{{"index", 1}, {"prompt", "旧稿的场景"}}})}});
  EXPECT_EQ(status()["expected_count"], 4);
  EXPECT_EQ(call("GET", "/api/projects/999/scene-images/status").status, 404);
}

} // namespace
} // namespace tellvane::workbench
