// The video in pieces encoded side by side: where the pieces are cut, which frames show which
// subtitle, and a whole composition held against the one-run form of the same inputs, frame by
// frame and sample by sample.

#include "common/capture.h"
#include "common/fake_tools.h"
#include "common/single_run_video.h"
#include "common/temp_dir.h"
#include "common/video_probe.h"
#include "storage/config.h"
#include "support/regex.h"
#include "visuals/video/video_composer.h"
#include "visuals/video/video_pieces.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <vips/vips.h>

namespace tellvane::visuals {
namespace {

using tellvane::testing::probe_stream;
using tellvane::testing::TempDir;
using tellvane::testing::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

std::vector<FrameEntry> entries_of(const std::vector<double>& seconds) {
  std::vector<FrameEntry> out;
  for (std::size_t i = 0; i < seconds.size(); ++i)
    out.push_back({fmt::format("f{}.jpg", i), seconds[i], {}});
  return out;
}

double seconds_of(const VideoPiece& piece) {
  double total = 0;
  for (const auto& entry : piece.entries)
    total += entry.seconds;
  return total;
}

TEST(VideoPieces, CutsFallBetweenPicturesOnFrameBoundariesAndKeepEveryFrame) {
  struct Case {
    const char* name;
    std::vector<double> seconds;
    int count;
    std::vector<std::size_t> entries_per_piece;
  };
  const std::vector<Case> cases = {
      {"two even halves", {10, 10, 10, 10}, 2, {2, 2}},
      // 10.01 s is 300.3 frames: the cut moves back to frame 300 and the pictures around it
      // give and take the difference.
      {"a cut off the frame grid", {10.01, 5, 5, 10}, 2, {2, 2}},
      {"more pieces than cores asked for", {4, 4, 4, 4, 4, 4}, 3, {2, 2, 2}},
      {"one picture cannot be cut", {30}, 2, {1}},
      // A picture of less than a frame on either side of a place would vanish there.
      {"no cut beside a picture shorter than a frame", {10, 0.01, 10}, 2, {3}},
      {"one piece asked for", {3, 3}, 1, {2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto entries = entries_of(c.seconds);
    double total = 0;
    for (double s : c.seconds)
      total += s;
    const long long frames = frame_count(total);
    const auto pieces = split_into_pieces(entries, c.count, frames);
    std::vector<std::size_t> sizes;
    long long frames_so_far = 0;
    std::size_t entry = 0;
    for (const auto& piece : pieces) {
      sizes.push_back(piece.entries.size());
      EXPECT_DOUBLE_EQ(piece.start, static_cast<double>(frames_so_far) / FRAME_RATE);
      for (const auto& e : piece.entries)
        EXPECT_EQ(e.frame, entries[entry++].frame) << "pictures stay in order, none twice";
      if (&piece != &pieces.back()) {
        EXPECT_NEAR(seconds_of(piece), static_cast<double>(piece.frames) / FRAME_RATE, 1e-9);
      }
      frames_so_far += piece.frames;
    }
    EXPECT_EQ(sizes, c.entries_per_piece);
    EXPECT_EQ(frames_so_far, frames);
    EXPECT_EQ(entry, entries.size());
  }
}

TEST(VideoPieces, HeldPicturesAccountForEveryFrameAndCodeEachKeyFrame) {
  constexpr long long EVERY_FRAME = std::numeric_limits<long long>::max();
  struct Case {
    const char* name;
    std::vector<double> seconds;
    long long frames;
    long long settle;
    std::vector<long long> input_per_entry; // what the encoder reads of each held entry
    std::vector<long long> key_frames;
    std::vector<std::size_t> first_entry;
  };
  const std::vector<Case> cases = {
      {"a long picture cut where x264 puts a key frame", {10}, 300, 16, {16, 16}, {0, 16}, {0, 2}},
      {"pictures shorter than settling are read whole", {0.2, 0.3}, 15, 16, {6, 9}, {0}, {0, 1, 2}},
      {"edges off the frame grid go to the nearest frame",
       {1.01, 0.99},
       60,
       16,
       {16, 16},
       {0},
       {0, 1, 2}},
      {"a picture under half a frame makes none", {1, 0.01, 1}, 61, 4, {4, 4}, {0}, {0, 1, 1, 2}},
      {"every frame encoded", {9}, 270, EVERY_FRAME, {250, 20}, {0, 250}, {0, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VideoPiece piece;
    piece.entries = entries_of(c.seconds);
    piece.frames = c.frames;
    const HeldPiece held = hold_pictures(piece, c.settle);
    std::vector<long long> input_per_entry;
    for (const auto& entry : held.entries)
      input_per_entry.push_back(std::llround(entry.seconds * FRAME_RATE));
    EXPECT_EQ(input_per_entry, c.input_per_entry);
    EXPECT_EQ(held.key_frames, c.key_frames);
    EXPECT_EQ(held.first_entry, c.first_entry);
    EXPECT_EQ(held.frames_after(held.input_frames()), c.frames) << "every frame, once";
  }

  // A subtitle over a picture cut at a key frame shows on both halves and the extra last frame.
  VideoPiece piece;
  piece.entries = entries_of({10});
  piece.frames = 300;
  const std::vector<storage::SubtitleCue> cues = {{0, 10000, "整段都在"}};
  EXPECT_THAT(piece_filter(piece, hold_pictures(piece, 16), cues, "/f.ttf", {"a"}),
              HasSubstr("enable='between(n,0,2)'"));
}

// The encoder's input made from a held piece's list and filter: each entry exactly its frames,
// also where the video's frame edges fall between the demuxer's 1/25 s steps.
TEST(VideoPieces, TheEncoderReadsEachHeldEntryForExactlyItsFrames) {
  TempDir dir;
  const std::vector<const char*> colours = {"red", "green", "blue", "white", "black"};
  std::vector<double> seconds;
  for (std::size_t i = 0; i < colours.size(); ++i) {
    const auto made = run_capture({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                   fmt::format("color=c={}:s=64x36", colours[i]), "-frames:v", "1",
                                   (dir.path() / fmt::format("f{}.png", i)).string()},
                                  std::chrono::minutes(1));
    ASSERT_EQ(made.exit_code, 0) << made.err;
    seconds.push_back((7.0 + 3 * static_cast<double>(i)) / FRAME_RATE);
  }
  VideoPiece piece;
  for (std::size_t i = 0; i < seconds.size(); ++i)
    piece.entries.push_back({dir.path() / fmt::format("f{}.png", i), seconds[i], {}});
  piece.frames = 7 + 10 + 13 + 16 + 19;
  const HeldPiece held = hold_pictures(piece, 11); // 7, 10, 11, 11, 11 frames read
  write_file(dir.path() / "list.txt", held_concat_list_text(held));
  write_file(dir.path() / "filter.txt", piece_filter(piece, held, {}, "", {}));
  const auto result = run_capture(
      {"ffmpeg", "-v", "error", "-f", "concat", "-safe", "0", "-i",
       (dir.path() / "list.txt").string(), "-filter_script:v", (dir.path() / "filter.txt").string(),
       "-frames:v", std::to_string(held.input_frames()), "-r", "30", "-f", "framemd5", "-"},
      std::chrono::minutes(1));
  ASSERT_EQ(result.exit_code, 0) << result.err;
  std::vector<long long> run_lengths;
  std::vector<std::string> timestamps;
  std::string previous;
  for (const auto& line : text::split_lines(result.out)) {
    if (line.empty() || line[0] == '#') continue;
    const auto fields = text::split(line, ",");
    timestamps.push_back(text::strip(fields[2]));
    const std::string sum = text::strip(fields.back());
    if (sum != previous) run_lengths.push_back(0);
    ++run_lengths.back();
    previous = sum;
  }
  EXPECT_THAT(run_lengths, ElementsAre(7, 10, 11, 11, 11));
  ASSERT_EQ(timestamps.size(), 50u);
  EXPECT_EQ(timestamps[49], "49") << "one frame after another on the video's grid";
}

TEST(VideoPieces, EachSubtitleShowsOnTheEntriesWhoseMiddleItCovers) {
  // Entries as the composer cuts them at subtitle edges: [0,2) [2,3) [3,5) [5,6) [6,8).
  VideoPiece piece;
  piece.start = 10;
  piece.entries = entries_of({2, 1, 2, 1, 2});
  piece.frames = 240;
  const std::vector<storage::SubtitleCue> cues = {
      {12000, 13000, "紧接着下一句"}, // entry 1
      {13000, 15000, "上一句刚结束"}, // entry 2: adjacent cues never share an entry
      {15000, 18000, "一直到最后"},   // entries 3 and 4, and the demuxer's extra last frame
      {1000, 2000, "别的段里"},       // before this piece
  };
  const auto ranges = cue_frames(piece, cues);
  ASSERT_EQ(ranges.size(), 3u);
  EXPECT_EQ((std::vector<long long>{ranges[0].first, ranges[0].last}),
            (std::vector<long long>{1, 1}));
  EXPECT_EQ((std::vector<long long>{ranges[1].first, ranges[1].last}),
            (std::vector<long long>{2, 2}));
  EXPECT_EQ((std::vector<long long>{static_cast<long long>(ranges[2].cue), ranges[2].first,
                                    ranges[2].last}),
            (std::vector<long long>{2, 3, 5}));
  const std::string filter =
      piece_filter(piece, hold_pictures(piece, 16), cues, "/f.ttf", {"a", "b", "c", "d"});
  EXPECT_TRUE(filter.starts_with("format=yuv420p,drawtext=")) << "converted once per picture";
  EXPECT_TRUE(filter.ends_with(",fps=25,settb=1/30,setpts=N"))
      << "the frames are made of finished pictures";
  EXPECT_THAT(filter, HasSubstr("textfile='b':expansion=none:enable='between(n,2,2)'"));
}

// --- a whole composition against the one-run form ---------------------------------------------

void write_picture(const fs::path& path, int seed) {
  vips_init("test");
  VipsImage* noise = nullptr;
  VipsImage* rgb = nullptr;
  VipsImage* blurred = nullptr;
  VipsImage* cast = nullptr;
  ASSERT_EQ(
      vips_gaussnoise(&noise, 1920, 1080, "mean", 128.0, "sigma", 60.0, "seed", seed, nullptr), 0);
  VipsImage* bands[3] = {noise, noise, noise};
  ASSERT_EQ(vips_bandjoin(bands, &rgb, 3, nullptr), 0);
  ASSERT_EQ(vips_gaussblur(rgb, &blurred, 8.0, nullptr), 0);
  ASSERT_EQ(vips_cast_uchar(blurred, &cast, nullptr), 0);
  fs::create_directories(path.parent_path());
  ASSERT_EQ(vips_pngsave(cast, path.c_str(), nullptr), 0);
  for (VipsImage* image : {noise, rgb, blurred, cast})
    g_object_unref(image);
}

// Per-frame PSNR of `a` against `b` (inf for identical frames).
std::vector<double> frame_psnr(const fs::path& a, const fs::path& b, const fs::path& work) {
  const fs::path log = work / "psnr.log";
  ProcessOptions in_work;
  in_work.cwd = work;
  const auto result =
      run_capture({"ffmpeg", "-v", "error", "-i", a.string(), "-i", b.string(), "-lavfi",
                   "[0:v][1:v]psnr=stats_file=" + log.filename().string(), "-f", "null", "-"},
                  std::chrono::minutes(5), in_work);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  std::vector<double> out;
  static const Regex avg(R"(psnr_avg:(inf|[0-9.]+))");
  for (const auto& line : text::split_lines(files::read_text(log).value_or("")))
    if (auto m = avg.search(line))
      out.push_back(m->group(1) == "inf" ? 1000.0 : std::stod(m->group(1)));
  return out;
}

std::string decoded_sound(const fs::path& video) {
  return run_capture(
             {"ffmpeg", "-v", "error", "-i", video.string(), "-map", "0:a", "-f", "s16le", "-"},
             std::chrono::minutes(2))
      .out;
}

class PiecesAgainstOneRun : public ::testing::Test {
protected:
  void SetUp() override {
    env_.set("VIDEO_MAKER_HOME", (dir_ / "home").string());
    tellvane::testing::make_channel(dir_ / "home" / "模板文件", "视频频道");
    write_file(dir_ / "home" / ".env", "COVER_DURATION=4\nPODCAST_VOLUME=1.3\nBGM_VOLUME=0.09\n");
    config::load();
    for (int i = 0; i <= 4; ++i)
      write_picture(picture(i), i + 1);
    tellvane::testing::make_tone(dir_ / "audio/podcast.mp3", 24.0);
    tellvane::testing::make_tone(dir_ / "audio/bgm.mp3", 5.0, 220);
    // The opening for 4 s, then 5 s per scene; 24 s make two pieces on two cores.
    write_file(dir_ / "audio/scene_timeline.json", R"({"audio_duration_ms": 24000,
      "cover_duration_ms": 4000, "scenes": [
      {"index": 1, "start_ms": 4000, "end_ms": 9000, "prompt": "一"},
      {"index": 2, "start_ms": 9000, "end_ms": 14000, "prompt": "二"},
      {"index": 3, "start_ms": 14000, "end_ms": 19000, "prompt": "三"},
      {"index": 4, "start_ms": 19000, "end_ms": 24000, "prompt": "四"}]})");
    // Adjacent cues, one across a scene change and one across the middle where pieces meet.
    cues_ = {{500, 2100, "第一句，海边的灯塔"},      {2100, 3700, "紧接着的第二句"},
             {8000, 10500, "跨过换图的一句"},        {11200, 13100, "中间停顿之后"},
             {13300, 16200, "跨过两段交界的这一句"}, {20000, 23900, "最后一句，一直到结尾"}};
    write_file(dir_ / "audio/subtitles.srt", storage::format_srt(cues_));
  }
  fs::path picture(int i) const { return dir_ / "images" / fmt::format("s_{:02d}.png", i); }

  TempDir dir_;
  tellvane::testing::ScopedEnv env_;
  std::vector<storage::SubtitleCue> cues_;
};

TEST_F(PiecesAgainstOneRun, ThePicturesTheSubtitlesAndTheSoundAreTheSame) {
  VideoRequest request;
  request.cover_path = picture(0);
  for (int i = 1; i <= 4; ++i)
    request.scene_paths.push_back(picture(i));
  request.audio_path = dir_ / "audio/podcast.mp3";
  request.subtitle_path = dir_ / "audio/subtitles.srt";
  request.scene_timeline_path = dir_ / "audio/scene_timeline.json";
  request.bgm_path = dir_ / "audio/bgm.mp3";
  request.output_path = dir_ / "发布/pieces.mp4";
  const auto printed = tellvane::testing::capture_output([&] { compose_video(request); });
  ASSERT_TRUE(fs::exists(request.output_path)) << printed.err;

  const auto font = config::resolve_subtitle_font_path();
  ASSERT_TRUE(font);
  tellvane::testing::SingleRunVideo one;
  one.cover = picture(0);
  one.scenes = request.scene_paths;
  one.timing = *timeline_timing(*request.scene_timeline_path, 4);
  one.cues = cues_;
  one.font = *font;
  one.audio = request.audio_path;
  one.bgm = fs::absolute(*request.bgm_path);
  one.output = dir_ / "one_run.mp4";
  const auto encoded = tellvane::testing::encode_single_run(
      tellvane::testing::prepare_single_run(one, dir_ / "one_run"));
  ASSERT_EQ(encoded.exit_code, 0) << encoded.err;

  for (const char* fields :
       {"stream=codec_name,profile,width,height,pix_fmt,r_frame_rate", "stream=nb_frames"})
    EXPECT_EQ(probe_stream(request.output_path, "v:0", fields),
              probe_stream(one.output, "v:0", fields))
        << fields;
  EXPECT_EQ(probe_stream(request.output_path, "a:0", "stream=codec_name,sample_rate,channels"),
            probe_stream(one.output, "a:0", "stream=codec_name,sample_rate,channels"));

  // Every frame, the subtitle changes and the place where the pieces meet included.
  const auto psnr = frame_psnr(request.output_path, one.output, dir_.path());
  ASSERT_EQ(psnr.size(), 720u);
  // The one run decides each frame's subtitle by the frame's own time, the picture starts kept by
  // its concat demuxer to 1/25 s; the pieces by the picture each frame repeats, on the frame grid.
  // So a subtitle may come or go one frame apart (where one cue ends on the very frame the next
  // begins, the one run even draws both texts over each other). Every other frame is the same
  // picture: the held frames copy what x264 settled on, as its own skipped frames do.
  std::size_t compared = 0;
  double lowest = 1000;
  for (std::size_t n = 0; n < psnr.size(); ++n) {
    const double t = static_cast<double>(n) / FRAME_RATE;
    const bool at_an_edge = std::any_of(cues_.begin(), cues_.end(), [&](const auto& cue) {
      return std::fabs(t - cue.start_seconds()) < 1.5 / FRAME_RATE ||
             std::fabs(t - cue.end_seconds()) < 1.5 / FRAME_RATE;
    });
    if (at_an_edge) continue;
    ++compared;
    lowest = std::min(lowest, psnr[n]);
    EXPECT_GT(psnr[n], 40.0) << "frame " << n;
  }
  EXPECT_GT(compared, 680u);
  std::printf("%zu frames compared with the one run, lowest PSNR %.1f dB\n", compared, lowest);

  // The sound is encoded once over the whole length, as the one run encodes it.
  const std::string ours = decoded_sound(request.output_path);
  const std::string theirs = decoded_sound(one.output);
  ASSERT_FALSE(ours.empty());
  EXPECT_EQ(ours.size(), theirs.size());
  EXPECT_TRUE(ours == theirs) << "the decoded samples differ";

  EXPECT_THAT(printed.out, Not(HasSubstr("逐帧编码"))) << "the pictures were held";
  // Key frames where x264 puts them within each piece: none further apart than its maximum.
  std::vector<std::string> key_times;
  for (const auto& line :
       text::split_lines(run_capture({"ffprobe", "-v", "error", "-skip_frame", "nokey",
                                      "-select_streams", "v:0", "-show_entries", "frame=pts_time",
                                      "-of", "csv=p=0", request.output_path.string()},
                                     std::chrono::minutes(1))
                             .out))
    if (!text::is_blank(line)) key_times.push_back(line);
  ASSERT_FALSE(key_times.empty());
  EXPECT_EQ(std::stod(key_times.front()), 0.0);
  for (std::size_t k = 1; k < key_times.size(); ++k)
    EXPECT_LE(std::stod(key_times[k]) - std::stod(key_times[k - 1]),
              KEY_FRAME_INTERVAL / FRAME_RATE + 1e-6);

  // The joined video decodes without a single error.
  const auto decoded = run_capture(
      {"ffmpeg", "-v", "error", "-xerror", "-i", request.output_path.string(), "-f", "null", "-"},
      std::chrono::minutes(2));
  EXPECT_EQ(decoded.exit_code, 0);
  EXPECT_EQ(decoded.err, "");
}

} // namespace
} // namespace tellvane::visuals
