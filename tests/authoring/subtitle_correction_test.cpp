// Recognised cues against the script they were read from: what is proposed, what is kept and
// why, and the error rate used to report how far subtitles were from the script.

#include "authoring/subtitle_correction.h"
#include "support/text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tellvane::authoring {
namespace {

using storage::SubtitleCue;

// Cue k spans from 2000k to 2000k + 2000 ms, so cues are back to back from zero.
std::vector<SubtitleCue> cues_of(const std::vector<std::string>& texts) {
  std::vector<SubtitleCue> out;
  long long t = 0;
  for (const auto& text : texts) {
    out.push_back({t, t + 2000, text});
    t += 2000;
  }
  return out;
}

// "k: before → after" per change, and "k: reason" per cue kept.
std::vector<std::string> described(const CorrectionProposal& p) {
  // All changes come before all kept entries, so a case's want list must follow that order.
  std::vector<std::string> out;
  for (const auto& c : p.changes)
    out.push_back(std::to_string(c.cue) + ": " + c.before + " → " + c.after);
  for (const auto& k : p.kept)
    out.push_back(std::to_string(k.cue) + ": " + k.reason);
  return out;
}

// Punctuation-only differences propose nothing. Numbers in a different form are rewritten to the
// script's form, not left alone. A missed word joins the following cue, and a cue spanning two
// script lines gets the sentence break inserted.
TEST(SubtitleCorrection, ProposesTheScriptsWordsOverEachCue) {
  struct Case {
    const char* name;
    std::vector<std::string> script;
    std::vector<std::string> heard;
    std::vector<std::string> want;
  } cases[] = {
      {"exact",
       {"灯塔亮了一百零三年。", "守塔人每天清晨和海浪问好。"},
       {"灯塔亮了一百零三年", "守塔人每天清晨和海浪问好"},
       {}},
      {"homophones",
       {"屠呦呦在一九六九年加入了研究组。"},
       {"涂悠悠在一九六九年", "加入了研究组"},
       {"0: 涂悠悠在一九六九年 → 屠呦呦在一九六九年"}},
      {"numbers in the other form are the same words",
       {"1969年，她加入了研究组。", "整整103年。"},
       {"一九六九年她加入了研究组", "整整一百零三年"},
       {"0: 一九六九年她加入了研究组 → 1969年，她加入了研究组", "1: 整整一百零三年 → 整整103年"}},
      {"a word missed at the seam goes to the next cue",
       {"海边有座灯塔，亮着，守塔人每天都在。"},
       {"海边有座灯塔", "守塔人每天都在"},
       {"1: 守塔人每天都在 → 亮着，守塔人每天都在"}},
      {"a phrase heard but not written keeps the cue around it",
       {"海边有座灯塔。", "守塔人每天都在。"},
       {"海边有座灯塔", "嗯我们歇一下", "守塔人每天都在"},
       {"1: 文案里找不到这句话"}},
      {"a cue split across two script lines",
       {"第一句话在这里。", "第二句话在那里。"},
       {"第一句话", "在这里第二句", "话在那里"},
       {"1: 在这里第二句 → 在这里。第二句"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto proposal = propose_corrections(cues_of(c.heard), c.script);
    // Every case here must be aligned, not refused.
    EXPECT_EQ(proposal.refusal, "");
    EXPECT_EQ(described(proposal), c.want);
  }
}

// A ten-minute reading: every tenth character misheard and a long phrase never heard in the
// middle. Once corrected, the cues read the script, all but the phrase nobody heard.
TEST(SubtitleCorrection, ALongReadingComesBackAsTheScript) {
  // The script is 3000 characters. The 40 skipped ones leave 2960 heard characters, which make 197
  // full cues of 15 and a last cue of 5.
  std::string script, heard_script;
  // Characters from a block without numerals, so that each stays one unit.
  for (int i = 0; i < 3000; ++i)
    script += text::to_utf8(static_cast<char32_t>(0x8000 + (i * 7919) % 4000));
  std::vector<std::string> heard_cues;
  std::string cue;
  int in_cue = 0;
  std::size_t pos = 0;
  for (int i = 0; pos < script.size(); ++i) {
    const char32_t c = text::next_code_point(script, pos);
    // The skip comes before the cue count, so the gap does not shorten a cue; the cue simply runs
    // over it.
    if (i >= 1500 && i < 1540) continue; // not heard
    heard_script += text::to_utf8(c);
    // Positions ending in 3 are swapped for a character from another block, so one in ten is
    // misheard.
    cue += text::to_utf8(i % 10 == 3 ? static_cast<char32_t>(0x9F00 + i % 100) : c);
    if (++in_cue == 15) {
      heard_cues.push_back(cue);
      cue.clear();
      in_cue = 0;
    }
  }
  if (!cue.empty()) heard_cues.push_back(cue);

  auto cues = cues_of(heard_cues);
  // The whole script is passed as a single line.
  const auto proposal = propose_corrections(cues, {script});
  ASSERT_EQ(proposal.refusal, "");
  EXPECT_EQ(proposal.kept.size(), 0u)
      << proposal.kept.front().cue << ": " << proposal.kept.front().reason;
  for (const auto& change : proposal.changes)
    cues[change.cue].text = change.after;
  std::string read_back;
  for (const auto& c : cues)
    read_back += c.text;
  // The comparison is against heard_script, because the 40 unheard characters cannot be put back
  // into any cue.
  EXPECT_TRUE(read_back == heard_script) << "the corrected cues do not read the script";
}

TEST(SubtitleCorrection, AudioThatRetellsTheScriptIsNotCorrected) {
  const auto proposal =
      propose_corrections(cues_of({"今天我们来聊一个很有意思的话题", "你知道吗这个故事特别长"}),
                          {"灯塔亮了一百零三年。", "守塔人每天清晨和海浪问好。"});
  // The refusal comes with an agreement below 0.5 and no changes at all.
  EXPECT_THAT(proposal.refusal, testing::HasSubstr("配音没有照文案朗读"));
  EXPECT_TRUE(proposal.changes.empty());
  EXPECT_LT(proposal.agreement, 0.5);
}

TEST(SubtitleCorrection, NothingToAlignProposesNothing) {
  EXPECT_TRUE(propose_corrections({}, {"灯塔。"}).changes.empty());
  // Empty cues give no changes, while an empty script gives a refusal as well.
  const auto no_script = propose_corrections(cues_of({"灯塔"}), {});
  EXPECT_TRUE(no_script.changes.empty());
  EXPECT_FALSE(no_script.refusal.empty());
}

TEST(SubtitleCorrection, ErrorRateCountsCharactersNotPunctuationOrNumberForms) {
  struct Case {
    const char* heard;
    const char* script;
    double rate;
  } cases[] = {
      {"一九六九年，屠呦呦", "1969年屠呦呦！", 0.0},
      {"涂悠悠", "屠呦呦", 1.0},
      {"涂呦呦来了", "屠呦呦来了", 0.2},
      {"", "灯塔", 1.0},
      {"一千九百六十九", "1969", 0.0},
      {"三万", "3万", 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.heard);
    EXPECT_DOUBLE_EQ(character_error_rate(c.heard, c.script), c.rate);
  }
}

} // namespace
} // namespace tellvane::authoring
