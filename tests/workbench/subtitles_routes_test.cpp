// A topic's subtitles over HTTP: read as cues, corrected from the script, saved whole with their
// times checked.

#include "common/temp_dir.h"
#include "storage/subtitle_file.h"
#include "support/files.h"
#include "workbench/project_server.h"

#include <gmock/gmock.h>

namespace tellvane::workbench {
namespace {

namespace fs = std::filesystem;
using storage::SubtitleCue;
using testing::write_file;

constexpr const char* SCRIPT = R"(# 青蒿素

## 对话脚本
【男】屠呦呦在1969年加入了研究组。
【女】她翻遍了古籍。
)";

class Subtitles : public testing::ProjectServer {
protected:
  void SetUp() override {
    ProjectServer::SetUp();
    id_ = make_project("青蒿素");
    srt_ = topic_dir("青蒿素") / "audio" / "subtitles.srt";
  }
  std::string path_of(const std::string& rest) {
    return "/api/projects/" + std::to_string(id_) + "/subtitles" + rest;
  }
  void heard(const std::vector<SubtitleCue>& cues) { write_file(srt_, storage::format_srt(cues)); }
  std::int64_t id_ = 0;
  fs::path srt_;
};

TEST_F(Subtitles, AreReadAndCorrectedFromTheScript) {
  EXPECT_EQ(call("GET", path_of("")).status, 404);
  heard({{0, 2500, "涂悠悠在一九六九年"},
         {2500, 4000, "加入了研究组"},
         {4000, 6000, "她翻遍了古籍"}});

  const auto read = call("GET", path_of(""));
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(json_of(read)["cues"][0],
            (Json{{"start_ms", 0}, {"end_ms", 2500}, {"text", "涂悠悠在一九六九年"}}));
  EXPECT_TRUE(json_of(read)["audio_ms"].is_null());

  EXPECT_EQ(call("POST", path_of("/corrections")).status, 409) << "no script yet";
  write_file(topic_dir("青蒿素") / "content.md", SCRIPT);
  const auto proposed = call("POST", path_of("/corrections"));
  ASSERT_EQ(proposed.status, 200) << proposed.body;
  EXPECT_EQ(
      json_of(proposed)["changes"],
      Json::parse(R"([{"cue": 0, "before": "涂悠悠在一九六九年", "after": "屠呦呦在1969年"}])"));
  EXPECT_EQ(json_of(proposed)["refusal"], "");
  // Proposing changes nothing.
  EXPECT_EQ(storage::load_subtitle_cues(srt_)[0].text, "涂悠悠在一九六九年");
}

TEST_F(Subtitles, AreSavedWholeOnlyWithSoundTimes) {
  heard({{0, 2000, "第一句"}, {2000, 4000, "第二句"}});
  struct Case {
    const char* name;
    Json cues;
    int status;
    const char* says;
  } cases[] = {
      {"end before start", Json::parse(R"([{"start_ms": 0, "end_ms": 2000, "text": "甲"},
                                           {"start_ms": 3000, "end_ms": 2500, "text": "乙"}])"),
       400, "第 2 条字幕的结束时间不晚于开始时间"},
      {"overlap", Json::parse(R"([{"start_ms": 0, "end_ms": 2000, "text": "甲"},
                                  {"start_ms": 1500, "end_ms": 2500, "text": "乙"}])"),
       400, "第 2 条字幕与上一条重叠"},
      {"no text", Json::parse(R"([{"start_ms": 0, "end_ms": 2000, "text": "  "}])"), 400,
       "第 1 条字幕没有文字"},
      {"not a cue", Json::parse(R"([{"start_ms": "0", "end_ms": 2000, "text": "甲"}])"), 400,
       "第 1 条字幕应有"},
      {"nothing left", Json::array(), 400, "字幕不能全部删除"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = call("POST", path_of(""), Json{{"cues", c.cues}}.dump());
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_THAT(detail_of(answer).get<std::string>(), ::testing::HasSubstr(c.says));
    EXPECT_EQ(storage::load_subtitle_cues(srt_).size(), 2u) << "the file is kept as it was";
  }

  const auto saved =
      call("POST", path_of(""),
           Json{{"cues", Json::parse(R"([{"start_ms": 0, "end_ms": 1500, "text": "第一"},
                                                        {"start_ms": 1500, "end_ms": 3000, "text": "句"},
                                                        {"start_ms": 3000, "end_ms": 4000, "text": "第二句"}])")}}
               .dump());
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(
      storage::load_subtitle_cues(srt_),
      (std::vector<SubtitleCue>{{0, 1500, "第一"}, {1500, 3000, "句"}, {3000, 4000, "第二句"}}));
}

TEST(SubtitleProblems, AnEndPastTheAudioIsRefused) {
  const std::vector<SubtitleCue> cues = {{0, 1000, "甲"}, {1000, 5200, "乙"}};
  EXPECT_EQ(storage::subtitle_problem(cues, std::nullopt), std::nullopt);
  EXPECT_EQ(storage::subtitle_problem(cues, 5200), std::nullopt);
  EXPECT_THAT(storage::subtitle_problem(cues, 5000).value_or(""),
              ::testing::HasSubstr("第 2 条字幕超出音频时长"));
}

} // namespace
} // namespace tellvane::workbench
