// The ffmpeg run of a video: which inputs, filters and streams its arguments name and where it
// writes, the concat list, the drawtext filter, and how ffmpeg's standard error is relayed.

#include "common/capture.h"
#include "common/fake_tools.h"
#include "visuals/video/video_encoding.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tellvane::visuals {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The values following each occurrence of `flag`.
std::vector<std::string> values_of(const std::vector<std::string>& args, const std::string& flag) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == flag) out.push_back(args[i + 1]);
  return out;
}

// The arguments just before the input `path`: its input options.
std::vector<std::string> options_before_input(const std::vector<std::string>& args,
                                              const std::string& path, std::size_t count) {
  for (std::size_t i = 1; i < args.size(); ++i)
    if (args[i] == path && args[i - 1] == "-i" && i >= count + 1)
      return std::vector<std::string>(args.begin() + static_cast<long>(i - 1 - count),
                                      args.begin() + static_cast<long>(i - 1));
  return {};
}

EncodePlan sample_plan() {
  EncodePlan plan;
  plan.concat_list = "/w/concat.txt";
  plan.audio = "/t/audio/podcast.mp3";
  plan.filter_script = "/w/vf.txt";
  plan.length = 60;
  plan.podcast_volume = 1.3;
  plan.output = partial_video_path("/t/发布/灯塔.mp4");
  return plan;
}

TEST(VideoEncoding, WithoutMusicThePodcastIsTheOnlySound) {
  const EncodePlan plan = sample_plan();
  const auto args = encode_arguments(plan);
  EXPECT_THAT(values_of(args, "-i"), ElementsAre("/w/concat.txt", "/t/audio/podcast.mp3"));
  EXPECT_THAT(options_before_input(args, "/w/concat.txt", 4),
              ElementsAre("-f", "concat", "-safe", "0"));
  EXPECT_THAT(values_of(args, "-filter_script:v"), ElementsAre("/w/vf.txt"));
  EXPECT_THAT(values_of(args, "-af"), ElementsAre("apad,volume=1.3000"));
  EXPECT_THAT(values_of(args, "-filter_complex"), IsEmpty());
  EXPECT_THAT(values_of(args, "-map"), IsEmpty()) << "ffmpeg's own choice: frames and podcast";
  EXPECT_THAT(values_of(args, "-t"), ElementsAre("60.000"));
  EXPECT_EQ(args.back(), plan.output.string());
  EXPECT_THAT(args, Contains("-y")) << "a leftover of a killed run is overwritten";
}

TEST(VideoEncoding, MusicLoopsUnderThePodcastAndFadesOut) {
  EncodePlan plan = sample_plan();
  plan.bgm = "/c/bgm.mp3";
  plan.bgm_volume = 0.09;
  const auto args = encode_arguments(plan);
  // Input 1 is the podcast and input 2 the music: the filter graph below names them so.
  EXPECT_THAT(values_of(args, "-i"),
              ElementsAre("/w/concat.txt", "/t/audio/podcast.mp3", "/c/bgm.mp3"));
  EXPECT_THAT(options_before_input(args, "/c/bgm.mp3", 2), ElementsAre("-stream_loop", "-1"));
  const auto graph = values_of(args, "-filter_complex");
  ASSERT_EQ(graph.size(), 1u);
  EXPECT_THAT(graph[0], HasSubstr("[1:a]apad,volume=1.3000[pod]"));
  EXPECT_THAT(graph[0], HasSubstr("[2:a]volume=0.0900,atrim=duration=60.000,"));
  EXPECT_THAT(graph[0], HasSubstr("afade=t=out:st=58.000:d=2.000[bgm]"));
  EXPECT_THAT(graph[0], HasSubstr("[pod][bgm]amix=inputs=2:duration=longest"));
  EXPECT_THAT(graph[0], EndsWith("[aout]"));
  EXPECT_THAT(values_of(args, "-map"), ElementsAre("0:v", "[aout]"));
  EXPECT_THAT(values_of(args, "-af"), IsEmpty());
  EXPECT_EQ(args.back(), plan.output.string());
}

TEST(VideoEncoding, TheEncodeWritesBesideTheVideoUnderAnotherMp4Name) {
  const fs::path video = "/t/发布/灯塔 #话题.mp4";
  const fs::path partial = partial_video_path(video);
  EXPECT_EQ(partial.parent_path(), video.parent_path());
  EXPECT_NE(partial.filename(), video.filename());
  // The extension picks ffmpeg's muxer, and the job runner's clean-up looks for it.
  EXPECT_EQ(partial.extension(), ".mp4");
  EXPECT_EQ(partial.filename().string().front(), '.') << "hidden from the release folder";
}

TEST(VideoEncoding, MusicFadeIsFivePercentWithinBounds) {
  const std::pair<double, double> cases[] = {{4, 0.5}, {20, 1.0}, {60, 2.0}, {0, 0.5}};
  for (const auto& [length, fade] : cases)
    EXPECT_DOUBLE_EQ(bgm_fade_seconds(length), fade) << length;
}

TEST(VideoEncoding, ConcatListRepeatsTheLastFile) {
  const std::vector<FrameEntry> entries = {{"/w/cover.jpg", 10, {}}, {"/w/it's.jpg", 2.5, {}}};
  EXPECT_EQ(concat_list_text(entries), "ffconcat version 1.0\n"
                                       "file '/w/cover.jpg'\nduration 10.0000\n"
                                       "file '/w/it'\\''s.jpg'\nduration 2.5000\n"
                                       "file '/w/it'\\''s.jpg'\n");
}

TEST(VideoEncoding, DrawtextReadsTheTextFromAFileAndEscapesTheFontPath) {
  EXPECT_EQ(drawtext_font_path("/usr/share/fonts/it's:bold\\x.ttc"),
            "/usr/share/fonts/it\\'s\\:bold\\\\x.ttc");
  EXPECT_EQ(drawtext_filter("/f/a.ttc", "subs/0003.txt", 1.2345, 4.5),
            "drawtext=fontfile='/f/a.ttc':textfile='subs/0003.txt':expansion=none:"
            "enable='between(t,1.234,4.500)':fontcolor=white:fontsize=45:bordercolor=black:"
            "borderw=5:shadowcolor=black@0.6:shadowx=2:shadowy=2:line_spacing=8:"
            "x=(w-text_w)/2:y=h-text_h-77");
}

TEST(VideoEncoding, StderrRelayOverwritesProgressAndDropsDecoderNoise) {
  std::string out;
  FfmpegStderrRelay relay([&](std::string_view s) { out += s; });
  // Chunks split lines anywhere; progress ends with a carriage return.
  relay.feed("frame=   10 fps=0.0 q=0.0 size=0kB time=00:00:00.33 bitrate=N/A\r");
  relay.feed("frame=   20 fps=0.0 q=0.0 size=0kB ti");
  relay.feed("me=00:00:00.66 bitrate=N/A\r\n");
  relay.feed("[mp3float @ 0x55d0c0a0] Header missing\n");
  relay.feed("Error while decoding stream #0:0: Invalid data found when processing input\n");
  relay.feed("    Last message repeated 3 times\n\n");
  relay.feed("Real problem \xff here\n");
  relay.feed("frame=   30 fps=0.0 q=0.0 size=0kB time=00:00:01.00 bitrate=N/A");
  relay.finish();
  EXPECT_EQ(out, "\rframe=   10 fps=0.0 q=0.0 size=0kB time=00:00:00.33 bitrate=N/A"
                 "\rframe=   20 fps=0.0 q=0.0 size=0kB time=00:00:00.66 bitrate=N/A"
                 "\nReal problem \xEF\xBF\xBD here\n"
                 "\rframe=   30 fps=0.0 q=0.0 size=0kB time=00:00:01.00 bitrate=N/A\n");
}

// Pieces encoded at once read as one encode moving through the whole video: the page's bar
// takes the time of the last progress line against the video's length.
TEST(VideoEncoding, SideBySideRunsShowOneProgressAndFailTogether) {
  tellvane::testing::FakeTools tools;
  tools.add("ffmpeg", R"(case "$1" in
  first) printf 'frame=   30 fps=30 q=0.0 size=0kB time=00:00:01.00 speed=1x\r'
         sleep 0.2
         printf 'frame=   60 fps=30 q=0.0 size=0kB time=00:00:02.00 speed=1x\r' ;;
  second) sleep 0.1
          printf 'frame=   45 fps=30 q=0.0 size=0kB time=00:00:01.50 speed=1x\r'
          printf 'a warning of its own\n' >&2 ;;
  broken) echo 'Conversion failed!' >&2; exit 5 ;;
  slow) exec sleep 30 ;;
esac >&2)");
  std::vector<int> statuses;
  const auto printed = tellvane::testing::capture_output([&] {
    statuses = run_ffmpeg_side_by_side({{"first"}, {"second"}}, fs::current_path());
  });
  EXPECT_THAT(statuses, ElementsAre(0, 0));
  EXPECT_THAT(printed.err, HasSubstr("a warning of its own\n"));
  EXPECT_THAT(printed.err, EndsWith("\rframe=   105 time=00:00:03.50\n"));

  // A run whose input frames each stand for four of the video's counts as those four.
  const auto held = tellvane::testing::capture_output([&] {
    statuses = run_ffmpeg_side_by_side({{"first"}, {"second"}}, fs::current_path(),
                                       {[](long long input) { return input * 4; }, {}});
  });
  EXPECT_THAT(held.err, EndsWith("\rframe=   285 time=00:00:09.50\n"));

  const auto failed = tellvane::testing::capture_output([&] {
    statuses = run_ffmpeg_side_by_side({{"slow"}, {"broken"}}, fs::current_path());
  });
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_NE(statuses[0], 0) << "the other run is stopped, not awaited";
  EXPECT_EQ(statuses[1], 5);
  EXPECT_THAT(failed.err, HasSubstr("Conversion failed!"));
}

} // namespace
} // namespace tellvane::visuals
