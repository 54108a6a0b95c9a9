// The media tools against real ffmpeg/ffprobe, and against stand-in programs placed first on
// PATH that record their arguments and answer in ways real builds sometimes do (no progress
// value, no drawtext, a crash), to show each fallback.

#include "common/cloudsim.h"
#include "common/fake_tools.h"
#include "common/temp_dir.h"
#include "production/media_tools.h"
#include "support/error.h"
#include "support/files.h"
#include "support/logging.h"
#include "support/process.h"
#include "support/text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sstream>

namespace tellvane::production::media {
namespace {

using ::testing::ElementsAre;
using testing::FakeTools;
using ::testing::IsEmpty;
using testing::make_tone;
using testing::ScopedEnv;
using testing::TempDir;

// make_tone writes a two-second mp3 and the real tools measure it. The millisecond value must
// equal the decoded microseconds rounded with llround(us / 1000.0), so 2,000,400 µs would give
// 2000 ms. The container figure gets a looser tolerance than the decoded one.
TEST(MediaDuration, DecodingMeasuresARealFileAndAgreesWithItsMilliseconds) {
  TempDir dir;
  const fs::path tone = dir / "tone.mp3";
  make_tone(tone, 2.0);
  const auto us = decoded_duration_us(tone);
  ASSERT_TRUE(us);
  EXPECT_NEAR(*us / 1e6, 2.0, 0.1);
  EXPECT_EQ(audio_duration_ms(tone), std::llround(*us / 1000.0));
  const auto container = container_duration_seconds(tone);
  ASSERT_TRUE(container);
  EXPECT_NEAR(*container, 2.0, 0.15);
}

// A path that does not exist gives empty optionals from both the seconds and the milliseconds
// form; it does not throw.
TEST(MediaDuration, AMissingFileHasNoDuration) {
  TempDir dir;
  EXPECT_FALSE(audio_duration_seconds(dir / "missing.mp3"));
  EXPECT_FALSE(audio_duration_ms(dir / "missing.mp3"));
}

// One table row: ffmpeg and ffprobe are shell bodies handed to FakeTools, and expected_ms is the
// millisecond result, with nullopt meaning no duration at all.
struct DurationCase {
  const char* name;
  const char* ffmpeg; // body of the stand-in ffmpeg
  const char* ffprobe;
  std::optional<long long> expected_ms;
};

class MediaDurationFallback : public ::testing::TestWithParam<DurationCase> {};

// The path never exists, so only the registered scripts answer. The result shows whether the last
// decoded progress value or ffprobe's container figure was used.
TEST_P(MediaDurationFallback, TakesTheLastProgressValueElseTheContainer) {
  FakeTools tools;
  tools.add("ffmpeg", GetParam().ffmpeg);
  tools.add("ffprobe", GetParam().ffprobe);
  EXPECT_EQ(audio_duration_ms("/some/podcast.mp3"), GetParam().expected_ms);
}

// A non-zero ffmpeg exit discards the out_time_us it printed, so ffprobe's 3.25 s gives 3250 ms.
// Output with no progress lines also falls back, so 4.0 gives 4000. An ffprobe answer of N/A, or a
// failing ffprobe, leaves no duration. The lambda names each instance after its case.
INSTANTIATE_TEST_SUITE_P(
    Cases, MediaDurationFallback,
    ::testing::Values(
        // The last progress block wins; "N/A" before the first frame is skipped; 1500.5 ms
        // rounds up.
        DurationCase{"last_progress_value",
                     "printf 'out_time_us=N/A\\nout_time_us=700000\\nprogress=continue\\n"
                     "out_time_us=1500500\\nprogress=end\\n'",
                     "echo 99.0", 1501},
        DurationCase{"decoder_fails", "echo 'out_time_us=1000000'; exit 1", "echo 3.25", 3250},
        DurationCase{"no_progress_lines", "echo nothing", "echo 4.0", 4000},
        DurationCase{"container_unknown", "exit 1", "echo N/A", std::nullopt},
        DurationCase{"both_fail", "exit 1", "exit 1", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// ffmpeg fails here, so both tools are asked and both argument lists are pinned. The path with a
// space and an apostrophe reaches each tool as one unchanged argument.
TEST(MediaTools, MeasuringUsesTheFixedArgumentForms) {
  FakeTools tools;
  tools.add("ffmpeg", "exit 1");
  tools.add("ffprobe", "echo 1.0");
  EXPECT_EQ(audio_duration_seconds("/a b/pod'cast.mp3"), 1.0);
  EXPECT_THAT(tools.args("ffmpeg"),
              ElementsAre("-v", "error", "-nostats", "-i", "/a b/pod'cast.mp3", "-f", "null",
                          "-progress", "pipe:1", "-"));
  EXPECT_THAT(tools.args("ffprobe"),
              ElementsAre("-v", "error", "-show_entries", "format=duration", "-of",
                          "default=noprint_wrappers=1:nokey=1", "/a b/pod'cast.mp3"));
}

// In these cases only a clean exit whose filter list lacks drawtext gives false. A failing run
// gives true even when its output mentions drawtext, and so does exit 127.
TEST(MediaTools, DrawtextProbeAssumesSupportWhenItCannotAsk) {
  struct Case {
    const char* ffmpeg;
    bool expected;
  };
  for (const Case& c : {Case{"echo ' ... drawtext  V->V  Draw text'", true},
                        Case{"echo ' ... scale  V->V  Scale'", false},
                        Case{"echo drawtext; exit 1", true}, Case{"exit 127", true}}) {
    // The tools are rebuilt on each pass, so the recorded arguments are those of this case's
    // single call.
    FakeTools tools;
    tools.add("ffmpeg", c.ffmpeg);
    EXPECT_EQ(ffmpeg_supports_drawtext(), c.expected) << c.ffmpeg;
    EXPECT_THAT(tools.args("ffmpeg"), ElementsAre("-hide_banner", "-filters"));
  }
}

// The MP3 helpers with the log attached: each fallback leaves one warning that says why.
class Mp3Helpers : public ::testing::Test {
protected:
  // Log output goes into log_ so the warnings can be compared. TearDown removes the sink so that
  // later tests do not write into this fixture's destroyed stream.
  void SetUp() override {
    logging::add_sink(std::make_shared<spdlog::sinks::ostream_sink_mt>(log_));
  }
  void TearDown() override { logging::clear_sinks(); }

  // The log's lines from the level on ("[WARNING] SeedTTS: …"), without the time.
  std::vector<std::string> log_lines() {
    // Each line keeps only the text from its first '['. A line without '[' gets npos from find,
    // which std::min clamps to the length, so it becomes empty.
    std::vector<std::string> lines;
    for (const auto& line : text::split_lines(log_.str()))
      lines.push_back(line.substr(std::min(line.find('['), line.size())));
    // The buffer is cleared so that each call returns only the lines logged since the previous
    // call.
    log_.str("");
    return lines;
  }

  std::ostringstream log_;
};

// Real mp3 bytes pass through the real ffmpeg, still decode to about one second, and log nothing.
// After that, each failing script must hand back the original bytes unchanged.
TEST_F(Mp3Helpers, RewrapPassesRealMp3ThroughAndKeepsBytesOnFailure) {
  TempDir dir;
  make_tone(dir / "tone.mp3", 1.0);
  const std::string original = *files::read_text(dir / "tone.mp3");
  const std::string rewrapped = rewrap_mp3(original);
  ASSERT_FALSE(rewrapped.empty());
  files::write_atomic(dir / "rewrapped.mp3", rewrapped);
  const auto duration = audio_duration_seconds(dir / "rewrapped.mp3");
  ASSERT_TRUE(duration);
  EXPECT_NEAR(*duration, 1.0, 0.1);
  EXPECT_THAT(log_lines(), IsEmpty());

  struct Case {
    const char* ffmpeg;
    std::vector<std::string> log;
  };
  // The cases are a non-zero exit, which warns with the code; a clean exit with empty output,
  // which is silent; and a run past the time limit named in the warning. That last case keeps the
  // test waiting at least that long.
  for (const Case& c :
       {Case{"cat > /dev/null; exit 1",
             {"[WARNING] TTSPreview: ffmpeg 清理 mp3 尾部失败：退出码 1，沿用原始字节"}},
        // Nothing came back but nothing failed either: the bytes stay, quietly.
        Case{"cat > /dev/null", {}},
        Case{"sleep 60",
             {"[WARNING] TTSPreview: ffmpeg 清理 mp3 尾部失败：超过 15 秒未完成，沿用原始字节"}}}) {
    FakeTools tools;
    tools.add("ffmpeg", c.ffmpeg);
    EXPECT_EQ(rewrap_mp3(original), original) << c.ffmpeg;
    // The mp3 is read from pipe:0 and written to pipe:1 with the audio stream copied, not
    // re-encoded.
    EXPECT_THAT(tools.args("ffmpeg"),
                ElementsAre("-y", "-hide_banner", "-loglevel", "error", "-f", "mp3", "-i", "pipe:0",
                            "-c:a", "copy", "-f", "mp3", "pipe:1"));
    EXPECT_EQ(log_lines(), c.log) << c.ffmpeg;
  }
}

// With join set, the parts "AAA" and "BB" would give "AAABB" when concatenated byte for byte.
struct FallbackCase {
  const char* name;
  const char* ffmpeg; // the stand-in's body; nullptr: no ffmpeg anywhere on PATH
  bool join;          // join_mp3 of "AAA" and "BB", else rewrap_mp3 of "abc"
  const char* expected;
  const char* warning;
};

class Mp3Fallback : public Mp3Helpers, public ::testing::WithParamInterface<FallbackCase> {};

// Every case must produce the byte fallback and exactly one warning, and must leave no
// ".joined.joining.mp3" work file next to the output.
TEST_P(Mp3Fallback, KeepsTheBytesAndLogsWhy) {
  const FallbackCase& c = GetParam();
  TempDir dir;
  testing::write_file(dir / "a.mp3", "AAA");
  testing::write_file(dir / "b.mp3", "BB");
  TempDir empty;
  FakeTools tools;
  // With a null ffmpeg body, PATH is pointed at an empty directory so that no ffmpeg can be found.
  // ScopedEnv restores PATH afterwards.
  ScopedEnv no_ffmpeg;
  if (c.ffmpeg)
    tools.add("ffmpeg", c.ffmpeg);
  else
    no_ffmpeg.set("PATH", empty.path().string());

  std::string result;
  if (c.join) {
    join_mp3({dir / "a.mp3", dir / "b.mp3"}, dir / "joined.mp3");
    // value_or("") turns a missing output file into an empty string that fails the comparison,
    // instead of throwing.
    result = files::read_text(dir / "joined.mp3").value_or("");
  } else {
    result = rewrap_mp3("abc");
  }
  EXPECT_EQ(result, c.expected);
  EXPECT_EQ(log_lines(), std::vector<std::string>{c.warning});
  EXPECT_FALSE(fs::exists(dir / ".joined.joining.mp3"));
}

// In join_failing, the two stderr lines end up in the warning joined by a space. In
// join_writing_nothing, an exit of 0 with no output file still counts as a failure.
INSTANTIATE_TEST_SUITE_P(
    Cases, Mp3Fallback,
    ::testing::Values(
        FallbackCase{"rewrap_without_ffmpeg", nullptr, false, "abc",
                     "[WARNING] TTSPreview: 未找到 ffmpeg，跳过 mp3 尾部清理"},
        FallbackCase{"rewrap_failing", "cat > /dev/null; echo 'pipe:0: Invalid data' >&2; exit 1",
                     false, "abc",
                     "[WARNING] TTSPreview: ffmpeg 清理 mp3 尾部失败：退出码 1，沿用原始字节"},
        FallbackCase{"join_without_ffmpeg", nullptr, true, "AAABB",
                     "[WARNING] SeedTTS: 未找到 ffmpeg，无法拼接多段语音，退化为字节直拼"},
        FallbackCase{"join_failing",
                     "echo 'concat: Invalid data found' >&2; echo 'when processing input' >&2; "
                     "exit 1",
                     true, "AAABB",
                     "[WARNING] SeedTTS: ffmpeg 拼接失败：退出码 1 concat: Invalid data found "
                     "when processing input，退化为字节直拼"},
        // A clean exit that wrote nothing must not replace the parts with an empty file.
        FallbackCase{"join_writing_nothing", "exit 0", true, "AAABB",
                     "[WARNING] SeedTTS: ffmpeg 拼接失败：没有写出音频 ，退化为字节直拼"}),
    [](const auto& info) { return std::string(info.param.name); });

// tr upper-cases what it reads, so "ABC" proves that the bytes go in on standard input and that
// standard output becomes the result.
TEST(MediaTools, RewrapFeedsTheBytesOnStandardInput) {
  FakeTools tools;
  tools.add("ffmpeg", "tr a-z A-Z");
  EXPECT_EQ(rewrap_mp3("abc"), "ABC");
}

// Tones of 1.0 s and 1.5 s join to about 2.5 s. The "out" directory does not exist beforehand, and
// the apostrophe in the first name exercises the concat-list quoting.
TEST_F(Mp3Helpers, JoinReencodesRealPartsInOrderEvenWithQuotesInNames) {
  TempDir dir;
  const fs::path first = dir / "it's one.mp3";
  const fs::path second = dir / "two.mp3";
  make_tone(first, 1.0, 440);
  make_tone(second, 1.5, 660);
  const fs::path out = dir / "out/joined.mp3";
  join_mp3({first, second}, out);
  const auto duration = audio_duration_seconds(out);
  ASSERT_TRUE(duration);
  EXPECT_NEAR(*duration, 2.5, 0.15);
  EXPECT_FALSE(fs::exists(dir / "out/.joined.joining.mp3"));
  EXPECT_THAT(log_lines(), IsEmpty());
}

// The 17 arguments are 8 fixed ones, then "-i", the list file at index 9, 6 encoding options (24
// kHz, 128k), and finally the output path. A missing part throws Error rather than being
// concatenated.
TEST(MediaTools, JoinFallsBackToByteConcatenation) {
  TempDir dir;
  testing::write_file(dir / "a.mp3", "AAA");
  testing::write_file(dir / "b.mp3", "BB");
  FakeTools tools;
  tools.add("ffmpeg", "exit 1");
  join_mp3({dir / "a.mp3", dir / "b.mp3"}, dir / "joined.mp3");
  EXPECT_EQ(files::read_text(dir / "joined.mp3"), "AAABB");
  const auto args = tools.args("ffmpeg");
  ASSERT_EQ(args.size(), 17u);
  EXPECT_THAT(
      std::vector<std::string>(args.begin(), args.begin() + 8),
      ElementsAre("-y", "-hide_banner", "-loglevel", "error", "-f", "concat", "-safe", "0"));
  EXPECT_EQ(args[8], "-i");
  EXPECT_THAT(std::vector<std::string>(args.begin() + 10, args.end() - 1),
              ElementsAre("-c:a", "libmp3lame", "-ar", "24000", "-b:a", "128k"));
  EXPECT_THROW(join_mp3({dir / "missing.mp3"}, dir / "x.mp3"), Error);
}

TEST(MediaTools, ConcatListQuotesEachName) {
  // The apostrophe closes the quote, is escaped, and the quote reopens, so ' becomes '\'' inside
  // the single quotes.
  EXPECT_EQ(concat_list_line("/tmp/it's.mp3"), "file '/tmp/it'\\''s.mp3'");
}

} // namespace
} // namespace tellvane::production::media
