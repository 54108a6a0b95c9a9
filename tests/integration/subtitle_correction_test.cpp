// Subtitles a recogniser misheard, corrected from the script: three scripts with names and
// numbers are voiced and recognised by the pipeline child against a simulator that swaps the
// names for homophones and writes the numbers out in Chinese digits. The share of subtitle
// characters that differ from the script is printed before and after the correction.

#include "authoring/parse_topic.h"
#include "authoring/subtitle_correction.h"
#include "integration/pipeline_topic.h"
#include "storage/subtitle_file.h"
#include "support/files.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tellvane {
namespace {

struct Case {
  const char* name;
  const char* dialogue;
  Json swap; // what was said → what the recogniser writes
};

const Case kCases[] = {
    {"青蒿素",
     "【男】1969年，屠呦呦接下了一项秘密任务。\n"
     "【女】她要找的是对付疟疾的药吗？\n"
     "【男】对，她翻遍古籍，最后在葛洪的书里找到了答案。\n"
     "【女】2015年，屠呦呦因此获得了诺贝尔奖。\n",
     Json{{"屠呦呦", "涂悠悠"}, {"葛洪", "隔洪"}, {"疟疾", "虐疾"}}},
    {"两弹元勋",
     "【男】1964年10月16日，罗布泊升起了蘑菇云。\n"
     "【女】邓稼先在那片戈壁里待了整整28年。\n"
     "【男】他和于敏一起，把氢弹的理论算了出来。\n"
     "【女】1986年，邓稼先离开了我们，年仅62岁。\n",
     Json{{"邓稼先", "邓家仙"}, {"于敏", "余敏"}, {"罗布泊", "罗布坡"}}},
    {"徐霞客",
     "【女】徐霞客二十二岁那年第一次出远门。\n"
     "【男】此后34年，他走遍了16个省。\n"
     "【女】他的游记写了60多万字，记下了1000多个岩洞。\n"
     "【男】直到1641年，他还在整理滇游日记。\n",
     Json{{"徐霞客", "徐侠客"}, {"滇", "颠"}, {"岩洞", "盐洞"}}},
};

std::string joined(const std::vector<storage::SubtitleCue>& cues) {
  std::string all;
  for (const auto& cue : cues)
    all += cue.text;
  return all;
}

class SubtitleCorrection : public testing::PipelineTopic,
                           public ::testing::WithParamInterface<Case> {
protected:
  void SetUp() override {
    prepare(testing::lighthouse_script(GetParam().dialogue, ""),
            {{"VOLC_TTS_APP_KEY", "demo-app"},
             {"VOLC_TTS_ACCESS_KEY", "demo-access"},
             {"VOLC_TTS_ACTION", "3"}, // the voices read the script as written
             {"VOLC_TTS_RANDOM_ORDER", "false"},
             {"DEEPSEEK_API_KEY", ""}});
  }
};

TEST_P(SubtitleCorrection, BringsMisheardSubtitlesBackToTheScript) {
  sim_.add_fault(
      Json{{"service", "asr"}, {"kind", "mishear"}, {"swap", GetParam().swap}, {"numbers", true}});
  const auto finished = run_steps({"audio", "subtitles"});
  ASSERT_EQ(finished.status, 0) << finished.output;

  auto cues = storage::load_subtitle_cues(topic_dir() / "audio/subtitles.srt");
  std::string script;
  std::vector<std::string> spoken;
  for (const auto& line : authoring::parse_topic(topic_dir() / "content.md", true).dialogue) {
    spoken.push_back(line.text);
    script += line.text;
  }
  const double before = authoring::character_error_rate(joined(cues), script);

  const auto proposal = authoring::propose_corrections(cues, spoken);
  ASSERT_EQ(proposal.refusal, "");
  for (const auto& change : proposal.changes)
    cues[change.cue].text = change.after;
  const double after = authoring::character_error_rate(joined(cues), script);

  std::printf("%s\n", fmt::format("字幕与文案不同的字符（{}）：校正前 {:.1f}%，校正后 {:.1f}%",
                                  GetParam().name, before * 100, after * 100)
                          .c_str());
  EXPECT_GT(before, 0.05) << "the recogniser was meant to mishear";
  EXPECT_EQ(after, 0.0) << joined(cues);
  EXPECT_TRUE(proposal.kept.empty());
}

INSTANTIATE_TEST_SUITE_P(ThreeScripts, SubtitleCorrection, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return "Script" + std::to_string(info.index); });

} // namespace
} // namespace tellvane
