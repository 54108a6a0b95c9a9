// Pictures held by all-skip frames written beside the encoder's: the frames decode, without an
// error, to each picture shown for exactly its frames; streams of another shape are refused.

#include "common/temp_dir.h"
#include "support/files.h"
#include "support/process.h"
#include "support/text.h"
#include "visuals/video/held_frames.h"

#include <gtest/gtest.h>

namespace tellvane::visuals {
namespace {

namespace fs = std::filesystem;
using tellvane::testing::TempDir;

// Six moving test pictures encoded as the composer encodes, the fourth an IDR picture.
std::string encoded_pictures(const std::string& preset) {
  const auto result = run_capture({"ffmpeg",
                                   "-v",
                                   "error",
                                   "-f",
                                   "lavfi",
                                   "-i",
                                   "testsrc2=size=320x240:rate=30",
                                   "-frames:v",
                                   "6",
                                   "-force_key_frames",
                                   "expr:eq(n,3)",
                                   "-c:v",
                                   "libx264",
                                   "-preset",
                                   preset,
                                   "-tune",
                                   "stillimage",
                                   "-crf",
                                   "23",
                                   "-pix_fmt",
                                   "yuv420p",
                                   "-f",
                                   "h264",
                                   "-"},
                                  std::chrono::minutes(1));
  EXPECT_EQ(result.exit_code, 0) << result.err;
  return result.out;
}

// Each decoded frame's checksum; `errors` gets what the decoder complained of.
std::vector<std::string> decoded_frames(const std::string& stream, const fs::path& work,
                                        std::string& errors) {
  const fs::path file = work / "stream.h264";
  files::write_atomic(file, stream);
  const auto result = run_capture({"ffmpeg", "-v", "error", "-xerror", "-f", "h264", "-i",
                                   file.string(), "-f", "framemd5", "-"},
                                  std::chrono::minutes(1));
  errors = result.err;
  std::vector<std::string> out;
  for (const auto& line : text::split_lines(result.out))
    if (!line.empty() && line[0] != '#') out.push_back(line.substr(line.rfind(' ') + 1));
  return out;
}

TEST(HeldFrames, EachPictureShowsForExactlyItsFramesAndDecodesCleanly) {
  TempDir dir;
  const std::string coded = encoded_pictures("ultrafast");
  std::string errors;
  const auto pictures = decoded_frames(coded, dir.path(), errors);
  ASSERT_EQ(pictures.size(), 6u) << errors;

  // 20 copies run the 4-bit frame number round more than once; the IDR picture restarts it.
  const std::vector<long long> shown = {1, 20, 1, 3, 1, 2};
  const auto frames = decoded_frames(expand_held_pictures(coded, shown), dir.path(), errors);
  EXPECT_EQ(errors, "");
  std::vector<std::string> expected;
  for (std::size_t k = 0; k < shown.size(); ++k)
    expected.insert(expected.end(), static_cast<std::size_t>(shown[k]), pictures[k]);
  EXPECT_EQ(frames, expected);
}

TEST(HeldFrames, StreamsOfAnotherShapeOrCountAreRefused) {
  const std::string ultrafast = encoded_pictures("ultrafast");
  const std::string medium = encoded_pictures("medium"); // CABAC, B frames
  struct Case {
    const char* name;
    const std::string& coded;
    std::vector<long long> shown;
  };
  const std::vector<Case> refused = {
      {"CABAC and B frames", medium, {1, 2, 1, 1, 1, 1}},
      {"fewer pictures than the plan says", ultrafast, {1, 2, 1, 1, 1}},
      {"more pictures than the plan says", ultrafast, {1, 2, 1, 1, 1, 1, 1}},
      {"a picture shown no time", ultrafast, {1, 2, 0, 1, 1, 1}},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(expand_held_pictures(c.coded, c.shown), UnsupportedStream);
  }
  // Nothing held: any stream stays as it is.
  EXPECT_EQ(expand_held_pictures(medium, std::vector<long long>(6, 1)), medium);
}

} // namespace
} // namespace tellvane::visuals
