// The pure rules of recognition: cutting sentences into subtitle pieces and timing them, the
// subtitle file both ways, the dialogue context, reading the service's sentences, and the
// brief text layout.

#include "speech/asr_volcengine.h"
#include "support/error.h"
#include "support/text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tellvane::speech {
namespace {

using ::testing::ElementsAre;

// Builds n copies of unit; the cases below count characters, not UTF-8 bytes.
std::string repeat(const std::string& unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i)
    out += unit;
  return out;
}

struct CutCase {
  const char* name;
  std::string text;
  std::vector<std::string> pieces;
};

class SubtitleCutting : public ::testing::TestWithParam<CutCase> {};

TEST_P(SubtitleCutting, CutsIntoScreenSizedPieces) {
  EXPECT_EQ(cut_subtitle_text(GetParam().text), GetParam().pieces);
}

// Traced rules: a break closes a piece once sixteen characters are gathered. Without a break, the
// piece is hard-cut at twenty characters, as with the twenty-character first piece of the sentence
// case and the 5 + 1 + 14 piece of the early-break case. An eight-character tail stands alone, but
// twenty-three plain characters stay one piece, so a short remainder joins the last piece.
INSTANTIATE_TEST_SUITE_P(
    Cases, SubtitleCutting,
    ::testing::Values(CutCase{"short_sentence_trimmed", "你好，世界。", {"你好，世界"}},
                      CutCase{"exactly_sixteen_stays_whole", repeat("字", 16), {repeat("字", 16)}},
                      CutCase{"hard_cut_then_long_tail",
                              "今天我们聊一聊这个人的第一桶金到底从哪里来，他靠的是什么。",
                              {"今天我们聊一聊这个人的第一桶金到底从哪里", "来，他靠的是什么"}},
                      CutCase{"short_tail_joins_last_piece", repeat("字", 23), {repeat("字", 23)}},
                      CutCase{"break_after_sixteen_closes",
                              repeat("甲", 16) + "，" + repeat("乙", 9) + "。",
                              {repeat("甲", 16), repeat("乙", 9)}},
                      // a break before the sixteenth character does not close the piece
                      CutCase{"early_break_ignored",
                              repeat("甲", 5) + "，" + repeat("乙", 24),
                              {repeat("甲", 5) + "，" + repeat("乙", 14), repeat("乙", 10)}},
                      // the enumeration comma closes a piece but is not trimmed from its edges
                      CutCase{"enumeration_comma_kept",
                              repeat("甲", 16) + "、" + repeat("乙", 8),
                              {repeat("甲", 16) + "、", repeat("乙", 8)}},
                      CutCase{"ascii_space_is_a_break",
                              repeat("a", 16) + " " + repeat("b", 10),
                              {repeat("a", 16), repeat("b", 10)}},
                      CutCase{"only_punctuation_gives_nothing", "。。！", {}},
                      // a blank piece would be an empty line in the subtitle file
                      CutCase{"blank_piece_dropped",
                              repeat("甲", 16) + "，" + repeat("\t", 20) + repeat("乙", 10),
                              {repeat("甲", 16), repeat("乙", 10)}},
                      CutCase{"blanks_inside_the_edges_trimmed", "，\t你好 。", {"你好"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The first utterance spans 5000 ms over pieces of 20 and 8 characters. The first piece gets 5000
// × 20 / 28 = 3571 ms (truncated) and ends at 1000 + 3571 = 4571. The last piece ends at the
// utterance's own end, and each utterance keeps its own span.
TEST(SubtitlePieces, ShareTheUtterancesTimeByLength) {
  const auto pieces = split_into_subtitle_pieces(
      {{1000, 6000, "今天我们聊一聊这个人的第一桶金到底从哪里来，他靠的是什么。"},
       {7000, 8000, "好的。"}});
  EXPECT_THAT(pieces, ElementsAre(Utterance{1000, 4571, "今天我们聊一聊这个人的第一桶金到底从哪里"},
                                  Utterance{4571, 6000, "来，他靠的是什么"},
                                  Utterance{7000, 8000, "好的"}));
}

TEST(SubtitlePieces, ShortUtterancesStillGiveReadablePiecesWithinTheirEnd) {
  // 300 ms for three pieces: every piece but the last gets at least 400 ms, capped at the end.
  const auto pieces = split_into_subtitle_pieces(
      {{0, 300, repeat("甲", 16) + "，" + repeat("乙", 16) + "，" + repeat("丙", 10)}});
  // With 300 ms and a 400 ms floor, the first piece already reaches the end, so the later pieces
  // are squeezed to start at 300; only the asserted bounds are pinned.
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0].start_ms, 0);
  EXPECT_EQ(pieces[0].end_ms, 300);
  EXPECT_EQ(pieces[1].start_ms, 300);
  EXPECT_EQ(pieces[2].end_ms, 300);
}

TEST(DialogueContext, TakesTheNewestLinesThatFit) {
  struct Case {
    int count;
    int chars;
    int expected_lines;
  };
  // The cases bracket two limits. There are at most twenty lines, since 25 short lines give 20.
  // The size budget fits one 700-character line but not a 701-character line, so five
  // 300-character lines give two.
  for (const Case& c : {Case{25, 20, 20}, Case{5, 300, 2}, Case{1, 701, 0}, Case{3, 700, 1}}) {
    std::vector<std::string> lines;
    for (int i = 0; i < c.count; ++i)
      lines.push_back(std::to_string(i % 10) + repeat("字", c.chars - 1));
    const auto context = build_dialogue_context(lines);
    if (c.expected_lines == 0) {
      EXPECT_FALSE(context) << c.count << "x" << c.chars;
      continue;
    }
    ASSERT_TRUE(context) << c.count << "x" << c.chars;
    EXPECT_EQ(context->lines, c.expected_lines);
    const Json parsed = Json::parse(context->text);
    EXPECT_EQ(parsed["context_type"], "dialog_ctx");
    ASSERT_EQ(parsed["context_data"].size(), static_cast<std::size_t>(c.expected_lines));
    EXPECT_EQ(parsed["context_data"][0]["text"], lines.back()) << "newest first";
    EXPECT_NE(context->text.find("字"), std::string::npos) << "kept as UTF-8, not escaped";
  }
}

TEST(DialogueContext, StopsAtTheFirstLineThatDoesNotFit) {
  // The long middle line ends the walk; the short first line is not tried.
  const auto context =
      build_dialogue_context({"短", repeat("长", 650), repeat("近", 100), "  ", ""});
  // The walk runs newest first: the empty and blank lines are skipped and the 100-character line
  // fits. The 650-character line would pass the budget together with it, so one line is kept.
  ASSERT_TRUE(context);
  EXPECT_EQ(context->lines, 1);
  // Only blank lines, with the ideographic space U+3000 counted as blank, give no context at all.
  EXPECT_FALSE(build_dialogue_context({" ", "\u3000"}));
}

TEST(UtteranceParsing, SkipsEmptyTextAndRepairsTimes) {
  const Json response = Json::parse(R"({"result": {"text": "全文", "utterances": [
      {"text": " 第一句 ", "start_time": 100, "end_time": 900},
      {"text": "  ", "start_time": 900, "end_time": 1000},
      {"text": "同一刻", "start_time": 3000, "end_time": 3000},
      {"text": "没有时间"},
      {"text": "倒退", "start_time": 5000, "end_time": 4000}]}})");
  // Texts are trimmed and blank ones dropped. A zero-length span, missing times, or an end before
  // the start each get a 500 ms span: from 0 when the times are missing, from the given start
  // otherwise.
  EXPECT_THAT(parse_utterances(response),
              ElementsAre(Utterance{100, 900, "第一句"}, Utterance{3000, 3500, "同一刻"},
                          Utterance{0, 500, "没有时间"}, Utterance{5000, 5500, "倒退"}));
  // A result without an utterances array, or an answer that is not an object, gives an empty list
  // rather than an error.
  EXPECT_TRUE(parse_utterances(Json::parse(R"({"result": {"text": "x"}})")).empty());
  EXPECT_TRUE(parse_utterances(Json::parse("[]")).empty());
  EXPECT_THAT(storage::format_srt(split_into_subtitle_pieces(parse_utterances(response))),
              ::testing::StartsWith("1\n00:00:00,100 --> 00:00:00,900\n第一句\n\n"
                                    "2\n00:00:03,000 --> 00:00:03,500\n同一刻\n"));
}

// Whatever the service answers, the subtitle file written from it reads back cue for cue.
TEST(UtteranceParsing, HostileAnswersStillGiveAReadableSubtitleFile) {
  const Json response = Json::parse(R"({"result": {"utterances": [
      {"text": "第一行\n\n2\n00:00:09,000 --> 00:00:10,000\n注入", "start_time": 100,
       "end_time": 900},
      {"text": "回车\r\r换行", "start_time": 1000, "end_time": 1500},
      {"text": "巨大", "start_time": 9223372036854775807},
      {"text": "更大", "start_time": 18446744073709551615, "end_time": 1e300},
      {"text": "负数", "start_time": -500, "end_time": -100},
      {"text": "小数", "start_time": 1.9, "end_time": 2.5}]}})");
  const auto utterances = parse_utterances(response);
  // Each line feed or carriage return becomes a space, so a cue written into the text stays on one
  // text line. Out-of-range, overflowing or negative times fall back to 0–500 ms, and fractional
  // times are truncated (1.9 → 1, 2.5 → 2).
  EXPECT_THAT(utterances,
              ElementsAre(Utterance{100, 900, "第一行  2 00:00:09,000 --> 00:00:10,000 注入"},
                          Utterance{1000, 1500, "回车  换行"}, Utterance{0, 500, "巨大"},
                          Utterance{0, 500, "更大"}, Utterance{0, 500, "负数"},
                          Utterance{1, 2, "小数"}));
  const auto pieces = split_into_subtitle_pieces(utterances);
  EXPECT_EQ(storage::parse_srt(storage::format_srt(pieces)), pieces);
}

TEST(AudioFormat, FollowsTheLowerCaseExtension) {
  EXPECT_EQ(detect_audio_format("/x/a.MP3"), "mp3");
  EXPECT_EQ(detect_audio_format("rec.m4a"), "m4a");
  // A path without an extension throws Error, whose message names the missing extension and lists
  // every accepted one; ADD_FAILURE fires if nothing is thrown.
  try {
    detect_audio_format("/x/recording");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(),
                 "不支持的音频格式: (无后缀)；当前支持 .aac / .amr / .m4a / .mp3 / .mp4 / "
                 ".ogg / .opus / .pcm / .spx / .wav");
  }
  EXPECT_THROW(detect_audio_format("a.flac"), Error);
}

TEST(RecognitionBody, HoldsTheMembersInOrder) {
  RecognitionCall call;
  call.audio_url = "https://example.com/a.wav";
  call.context = DialogueContext{"{\"context_type\":\"dialog_ctx\"}", 1};
  call.brief = true;
  // dump() is compared as one string, so the member order, every request flag and the
  // vad_segment_duration of 1200 are all pinned. The context's JSON text is embedded as a string
  // under corpus.context.
  EXPECT_EQ(build_recognition_body(call, "").dump(),
            R"({"user":{"uid":"local"},"audio":{"format":"mp3","url":"https://example.com/a.wav"},)"
            R"("request":{"model_name":"bigmodel","enable_itn":true,"enable_punc":true,)"
            R"("enable_ddc":true,"show_utterances":true,"vad_segment_duration":1200,)"
            R"("corpus":{"context":"{\"context_type\":\"dialog_ctx\"}"}}})");
  EXPECT_THROW(build_recognition_body(RecognitionCall{}, "app"), Error);
}

TEST(BriefText, SplitsAfterEverySentenceMark) {
  // Each sentence mark ends a sentence on its own, so two marks in a row give a piece holding only
  // the second. The ASCII ';' counts as a mark, and edge blanks are trimmed.
  EXPECT_THAT(split_brief_sentences("你好！？我是谁。"), ElementsAre("你好！", "？", "我是谁。"));
  EXPECT_THAT(split_brief_sentences(" 一。  二;三 "), ElementsAre("一。", "二;", "三"));
  // A long sentence is cut at a break once 100 characters are gathered; no hard cut.
  const std::string long_one = repeat("字", 100) + "，" + repeat("尾", 150);
  // The comma after the hundredth character closes the first sentence, while the 150-character
  // tail stays whole because only breaks may cut.
  EXPECT_THAT(split_brief_sentences(long_one),
              ElementsAre(repeat("字", 100) + "，", repeat("尾", 150)));
}

TEST(BriefText, GroupsSentencesIntoParagraphs) {
  // A paragraph holds at most three sentences (一, 二, 三). A gap of 2000 ms (before 五) or 4000 ms
  // (before 六) between utterances also ends one, while the 500 ms gap before 三 does not.
  EXPECT_EQ(arrange_brief_utterances({{0, 1000, "一。二。"},
                                      {1500, 2000, "三。四。"},
                                      {4000, 5000, "五。"},
                                      {9000, 9500, "六"}}),
            "一。\n二。\n三。\n\n四。\n\n五。\n\n六");
  EXPECT_EQ(arrange_brief_text("一。二。三。四。"), "一。\n二。\n三。\n\n四。");
  EXPECT_EQ(arrange_brief_text("  \n"), "");
}

} // namespace
} // namespace tellvane::speech
