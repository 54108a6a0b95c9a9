// The ffmpeg run of a video: its exact argument list, the concat list, the drawtext filter, and
// how ffmpeg's standard error is relayed.

#include "visuals/video_encoding.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tellvane::visuals {
namespace {

using ::testing::ElementsAreArray;

TEST(VideoEncoding, ArgumentsWithAndWithoutMusic) {
  EncodePlan plan;
  plan.concat_list = "/w/concat.txt";
  plan.audio = "/t/audio/podcast.mp3";
  plan.filter_script = "/w/vf.txt";
  plan.length = 60;
  plan.podcast_volume = 1.3;
  plan.output = "/t/发布/灯塔.mp4";
  const std::vector<std::string> tail = {
      "-t",        "60.000",     "-c:v", "libx264",   "-preset",    "ultrafast",
      "-tune",     "stillimage", "-crf", "23",        "-r",         "30",
      "-c:a",      "aac",        "-b:a", "192k",      "-pix_fmt",   "yuv420p",
      "-shortest", "-threads",   "0",    "-movflags", "+faststart", "/t/发布/灯塔.mp4"};

  std::vector<std::string> plain = {"-y",
                                    "-hide_banner",
                                    "-loglevel",
                                    "error",
                                    "-stats",
                                    "-f",
                                    "concat",
                                    "-safe",
                                    "0",
                                    "-i",
                                    "/w/concat.txt",
                                    "-i",
                                    "/t/audio/podcast.mp3",
                                    "-filter_script:v",
                                    "/w/vf.txt",
                                    "-af",
                                    "apad,volume=1.3000"};
  plain.insert(plain.end(), tail.begin(), tail.end());
  EXPECT_THAT(encode_arguments(plan), ElementsAreArray(plain));

  plan.bgm = "/c/bgm.mp3";
  plan.bgm_volume = 0.09;
  std::vector<std::string> music = {
      "-y",
      "-hide_banner",
      "-loglevel",
      "error",
      "-stats",
      "-f",
      "concat",
      "-safe",
      "0",
      "-i",
      "/w/concat.txt",
      "-i",
      "/t/audio/podcast.mp3",
      "-stream_loop",
      "-1",
      "-i",
      "/c/bgm.mp3",
      "-filter_script:v",
      "/w/vf.txt",
      "-filter_complex",
      "[1:a]apad,volume=1.3000[pod];[2:a]volume=0.0900,atrim=duration=60.000,"
      "asetpts=PTS-STARTPTS,afade=t=out:st=58.000:d=2.000[bgm];"
      "[pod][bgm]amix=inputs=2:duration=longest:dropout_transition=0[aout]",
      "-map",
      "0:v",
      "-map",
      "[aout]"};
  music.insert(music.end(), tail.begin(), tail.end());
  EXPECT_THAT(encode_arguments(plan), ElementsAreArray(music));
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

} // namespace
} // namespace tellvane::visuals
