// Whole compositions with real ffmpeg: what the video holds (size, rate, codecs, length, which
// picture shows when, subtitles burned in or drawn into the frames), when an existing video is
// kept, and what a failed encode reports.

#include "common/capture.h"
#include "common/fake_tools.h"
#include "common/temp_dir.h"
#include "common/video_probe.h"
#include "storage/config.h"
#include "support/environment.h"
#include "support/error.h"
#include "visuals/video/video_composer.h"
#include "visuals/video/video_frames.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thread>
#include <vips/vips.h>

namespace tellvane::visuals {
namespace {

using tellvane::testing::capture_output;
using tellvane::testing::FakeTools;
using tellvane::testing::grab_frame;
using tellvane::testing::make_tone;
using tellvane::testing::probe_stream;
using tellvane::testing::TempDir;
using tellvane::testing::white_pixels_in_subtitle_band;
using tellvane::testing::write_file;
using ::testing::HasSubstr;
using ::testing::Not;

struct Rgb3 {
  int r, g, b;
};

void write_solid_png(const fs::path& path, int width, int height, Rgb3 colour) {
  vips_init("test");
  VipsImage* black = nullptr;
  VipsImage* solid = nullptr;
  ASSERT_EQ(vips_black(&black, width, height, "bands", 3, nullptr), 0);
  double add[3] = {static_cast<double>(colour.r), static_cast<double>(colour.g),
                   static_cast<double>(colour.b)};
  double times[3] = {1, 1, 1};
  ASSERT_EQ(vips_linear(black, &solid, times, add, 3, "uchar", TRUE, nullptr), 0);
  fs::create_directories(path.parent_path());
  ASSERT_EQ(vips_pngsave(solid, path.c_str(), nullptr), 0);
  g_object_unref(solid);
  g_object_unref(black);
}

Rgb3 pixel(const RgbFrame& frame, int x, int y) {
  const std::size_t at = (static_cast<std::size_t>(y) * frame.width + x) * 3;
  return {frame.pixels[at], frame.pixels[at + 1], frame.pixels[at + 2]};
}

bool near(Rgb3 a, Rgb3 b, int tolerance = 24) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
         std::abs(a.b - b.b) <= tolerance;
}

constexpr Rgb3 kCoverColour{200, 40, 40};
constexpr Rgb3 kScene1Colour{40, 160, 40};
constexpr Rgb3 kScene2Colour{40, 60, 200};

class VideoComposerTest : public ::testing::Test {
protected:
  void SetUp() override {
    env_.set("VIDEO_MAKER_HOME", (dir_ / "home").string());
    tellvane::testing::make_channel(dir_ / "home" / "模板文件", "视频频道");
    write_file(dir_ / "home" / ".env", "COVER_DURATION=10\nPODCAST_VOLUME=1.3\nBGM_VOLUME=0.09\n");
    config::load();

    write_solid_png(dir_ / "images" / "s_00.png", 1920, 1080, kCoverColour);
    // Other sizes are fitted into the frame on the letter-box colour.
    write_solid_png(dir_ / "images" / "s_01.png", 400, 300, kScene1Colour);
    write_solid_png(dir_ / "images" / "s_02.png", 640, 360, kScene2Colour);
    make_tone(audio(), 4.0);
    // The opening for 1 s, then 1.5 s per scene.
    write_file(timeline(), R"({"audio_duration_ms": 4000, "cover_duration_ms": 1000, "scenes": [
      {"index": 1, "start_ms": 1000, "end_ms": 2500, "prompt": "一"},
      {"index": 2, "start_ms": 2500, "end_ms": 4000, "prompt": "二"}]})");
    write_file(subtitles(), "1\n00:00:01,800 --> 00:00:02,400\n灯塔亮了\n");
  }

  fs::path audio() const { return dir_ / "audio" / "podcast.mp3"; }
  fs::path timeline() const { return dir_ / "audio" / "scene_timeline.json"; }
  fs::path subtitles() const { return dir_ / "audio" / "subtitles.srt"; }
  fs::path video() const { return dir_ / "发布" / "灯塔.mp4"; }

  VideoRequest request() const {
    VideoRequest r;
    r.cover_path = dir_ / "images" / "s_00.png";
    r.scene_paths = {dir_ / "images" / "s_01.png", dir_ / "images" / "s_02.png"};
    r.audio_path = audio();
    r.output_path = video();
    r.subtitle_path = subtitles();
    r.scene_timeline_path = timeline();
    return r;
  }

  void expect_playable_video(double length) {
    EXPECT_EQ(probe_stream(video(), "v:0", "stream=codec_name,width,height,r_frame_rate"),
              "h264\n1920\n1080\n30/1");
    EXPECT_EQ(probe_stream(video(), "a:0", "stream=codec_name"), "aac");
    EXPECT_NEAR(std::stod(probe_stream(video(), "v:0", "stream=duration")), length,
                1.0 / 30 + 1e-6);
  }

  // Which picture shows when: the opening until the timeline's first start, then the scenes.
  void expect_pictures_follow_the_timeline() {
    EXPECT_TRUE(near(pixel(grab_frame(video(), 0.5, dir_.path()), 960, 300), kCoverColour));
    const RgbFrame scene1 = grab_frame(video(), 1.2, dir_.path());
    EXPECT_TRUE(near(pixel(scene1, 960, 540), kScene1Colour));
    EXPECT_TRUE(near(pixel(scene1, 20, 540), {20, 20, 25})) << "letter-box";
    EXPECT_TRUE(near(pixel(grab_frame(video(), 3.5, dir_.path()), 960, 300), kScene2Colour));
  }

  TempDir dir_;
  tellvane::testing::ScopedEnv env_;
};

TEST_F(VideoComposerTest, BurnsSubtitlesWithDrawtextAndFollowsTheTimeline) {
  const auto output = capture_output([&] { compose_video(request()); });
  EXPECT_THAT(output.out, HasSubstr("  时间轴(来自 scene_timeline.json): 封面 1.0s / 场景 2 张共 "
                                    "3.0s = 总时长 4.0s"));
  EXPECT_THAT(output.out, HasSubstr("  使用语音识别字幕: " + subtitles().string()));
  EXPECT_THAT(output.out, HasSubstr("  播客音量: ×1.30（原始电平 = 1.00）"));
  EXPECT_THAT(output.out, HasSubstr("  视频已保存: " + video().string()));
  expect_playable_video(4.0);
  expect_pictures_follow_the_timeline();
  EXPECT_GT(white_pixels_in_subtitle_band(grab_frame(video(), 2.1, dir_.path())), 200);
  EXPECT_EQ(white_pixels_in_subtitle_band(grab_frame(video(), 3.5, dir_.path())), 0);
}

TEST_F(VideoComposerTest, WithoutDrawtextTheSubtitlesAreDrawnIntoTheFrames) {
  FakeTools tools;
  // An ffmpeg build without the filter: it lists no drawtext, and would fail on one.
  tools.add("ffmpeg", "for a in \"$@\"; do\n"
                      "  if [ \"$a\" = -filters ]; then echo ' ... fps  V->V  Force constant "
                      "framerate.'; exit 0; fi\n"
                      "  if [ \"$a\" = -filter_script:v ]; then next=1; continue; fi\n"
                      "  if [ -n \"$next\" ]; then grep -q drawtext \"$a\" && exit 9; next=; fi\n"
                      "done\nexec /usr/bin/ffmpeg \"$@\"");
  const auto output = capture_output([&] { compose_video(request()); });
  EXPECT_THAT(output.out, HasSubstr("不支持 drawtext 滤镜"));
  // The subtitle splits the first scene's entry: cover, scene 1 before/with/after, scene 2.
  EXPECT_THAT(output.out, HasSubstr("  已预绘字幕帧 1 张，concat 条目 5 段"));
  expect_playable_video(4.0);
  expect_pictures_follow_the_timeline();
  EXPECT_GT(white_pixels_in_subtitle_band(grab_frame(video(), 2.1, dir_.path())), 200);
  EXPECT_EQ(white_pixels_in_subtitle_band(grab_frame(video(), 1.2, dir_.path())), 0);
}

TEST_F(VideoComposerTest, HighlightsAndMusicWithoutSubtitlesOnTheEvenSplit) {
  VideoRequest r = request();
  r.subtitle_path.reset();
  r.scene_timeline_path.reset();
  r.highlights = {"守望一百年", "灯火不熄"};
  make_tone(dir_ / "bgm.mp3", 1.0, 220);
  r.bgm_path = dir_ / "bgm.mp3";
  const auto output = capture_output([&] { compose_video(r); });
  // 4 s of audio with the 10 s opening setting: the opening gives way to the scenes' minimum.
  EXPECT_THAT(output.out, HasSubstr("  时间轴(均分): 封面 3.2s / 场景 2 × 0.4s = 总时长 4.0s"));
  EXPECT_THAT(output.out, HasSubstr("  背景音乐: bgm.mp3 (音量 0.09, 视频 4.0s, 淡出 0.5s)"));
  expect_playable_video(4.0);
  // The highlight is yellow, above the subtitle band, on the scene that holds the middle.
  const RgbFrame frame = grab_frame(video(), 3.7, dir_.path());
  int yellow = 0;
  for (int y = 800; y < 1080 - 100; ++y)
    for (int x = 0; x < frame.width; ++x)
      if (near(pixel(frame, x, y), {255, 255, 0}, 60)) ++yellow;
  EXPECT_GT(yellow, 100);
}

TEST_F(VideoComposerTest, AnUpToDateVideoIsKeptUntilASourceIsNewer) {
  capture_output([&] { compose_video(request()); });
  const auto first_time = fs::last_write_time(video());

  // Images are not compared.
  fs::last_write_time(dir_ / "images" / "s_01.png", first_time + std::chrono::seconds(5));
  auto output = capture_output([&] { compose_video(request()); });
  EXPECT_THAT(output.out, HasSubstr("  视频已存在且新于全部源文件，跳过: " + video().string()));
  EXPECT_EQ(fs::last_write_time(video()), first_time);

  fs::last_write_time(audio(), first_time + std::chrono::seconds(5));
  fs::last_write_time(subtitles(), first_time + std::chrono::seconds(5));
  output = capture_output([&] { compose_video(request()); });
  EXPECT_THAT(output.out, HasSubstr("  ↻ 检测到 音频(podcast.mp3), 字幕(subtitles.srt) 比已有 "
                                    "mp4 新，重新合成: 灯塔.mp4"));
  EXPECT_THAT(output.out, HasSubstr("  视频已保存: "));
  EXPECT_NE(fs::last_write_time(video()), first_time);
}

TEST_F(VideoComposerTest, AFailedEncodeReportsItsDiagnosticsAndLeavesNoTemporaryFolder) {
  FakeTools tools;
  tools.add("ffmpeg", "for a in \"$@\"; do [ \"$a\" = -filter_script:v ] && { echo 'Conversion "
                      "failed!' >&2; exit 3; }; done\nexec /usr/bin/ffmpeg \"$@\"");
  std::string message;
  const auto output = capture_output([&] {
    try {
      compose_video(request());
    } catch (const Error& e) {
      message = e.what();
    }
  });
  EXPECT_THAT(message, HasSubstr("成片合成失败（ffmpeg 退出码 3）；输出文件 " + video().string()));
  EXPECT_THAT(output.err, HasSubstr("Conversion failed!\n"));
  EXPECT_THAT(output.err, HasSubstr("\n  ⛔ ffmpeg 成片失败，诊断信息（请整体截图反馈）：\n"
                                    "     错误: ffmpeg 退出码 3\n"));
  EXPECT_THAT(output.err, HasSubstr("     字幕条数: 1\n     场景图数量: 2\n"));
  const std::string marker = "     临时目录: ";
  const auto at = output.err.find(marker);
  ASSERT_NE(at, std::string::npos);
  const std::string work =
      output.err.substr(at + marker.size(), output.err.find('\n', at) - at - marker.size());
  EXPECT_FALSE(fs::exists(work));
  EXPECT_FALSE(fs::exists(video()));
}

// Every ".mp4" in the release folder: what the next run's up-to-date check or the user could
// take for a finished video.
std::vector<fs::path> mp4_files(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec))
    if (entry.path().extension() == ".mp4") out.push_back(entry.path());
  return out;
}

TEST_F(VideoComposerTest, AnEncodeThatDiesHalfwayLeavesNoVideoAndTheNextRunComposesAgain) {
  struct Case {
    const char* name;
    const char* end; // how the stand-in ends after writing part of its output
  };
  for (const Case& c : {Case{"fails", "exit 1"}, Case{"is killed", "kill -KILL $$"}}) {
    SCOPED_TRACE(c.name);
    fs::path written;
    {
      FakeTools tools;
      // The run that writes the video (the only one putting its index at the front) writes half
      // a file where it was told to, then dies; every other use of ffmpeg is the real one.
      tools.add("ffmpeg", std::string("out=; for a in \"$@\"; do out=$a; done\n"
                                      "for a in \"$@\"; do\n"
                                      "  if [ \"$a\" = -movflags ]; then\n"
                                      "    head -c 65536 /dev/urandom > \"$out\"; ") +
                              c.end + "\n  fi\ndone\nexec /usr/bin/ffmpeg \"$@\"");
      std::string message;
      capture_output([&] {
        try {
          compose_video(request());
        } catch (const Error& e) {
          message = e.what();
        }
      });
      EXPECT_THAT(message, HasSubstr("成片合成失败（ffmpeg 退出码 "));
      EXPECT_TRUE(mp4_files(video().parent_path()).empty());
      const auto args = tools.args("ffmpeg");
      ASSERT_FALSE(args.empty());
      written = args.back();
    }
    // Where the encode writes: beside the video, never the video itself.
    EXPECT_EQ(written.parent_path(), fs::absolute(video().parent_path()));
    EXPECT_NE(written.filename(), video().filename());

    // A leftover of a run killed with the whole process group is just as unfinished.
    write_file(written, "half a video");
    const auto output = capture_output([&] { compose_video(request()); });
    EXPECT_THAT(output.out, Not(HasSubstr("跳过")));
    EXPECT_THAT(output.out, HasSubstr("  视频已保存: " + video().string()));
    expect_playable_video(4.0);
    EXPECT_EQ(mp4_files(video().parent_path()), std::vector<fs::path>{video()});
    fs::remove(video());
  }
}

TEST_F(VideoComposerTest, MissingInputsFailWithTheirMessages) {
  VideoRequest no_scenes = request();
  no_scenes.scene_paths.clear();
  VideoRequest bad_image = request();
  write_file(dir_ / "images" / "s_03.png", "not an image");
  bad_image.scene_paths.push_back(dir_ / "images" / "s_03.png");
  bad_image.scene_timeline_path.reset();
  VideoRequest no_audio = request();
  no_audio.audio_path = dir_ / "audio" / "missing.mp3";
  const std::pair<VideoRequest, std::string> cases[] = {
      {no_scenes, "没有场景图片，无法合成视频"},
      {bad_image, "无法读取图片 " + (dir_ / "images" / "s_03.png").string() + ": "},
      {no_audio, "无法获取音频时长: " + (dir_ / "audio" / "missing.mp3").string()},
  };
  for (const auto& [r, expected] : cases) {
    std::string message;
    capture_output([&] {
      try {
        compose_video(r);
      } catch (const Error& e) {
        message = e.what();
      }
    });
    EXPECT_THAT(message, HasSubstr(expected));
    EXPECT_FALSE(fs::exists(video()));
  }
}

} // namespace
} // namespace tellvane::visuals
