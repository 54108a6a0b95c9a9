#pragma once

// The ffmpeg runs that encode a video: a piece of it from a concat list of still frames through a
// filter script with the burned-in subtitles, the podcast audio with optional looping background
// music, and the join of pieces and sound; also the whole video in one run, the form the pieces
// are held to. And how ffmpeg's standard error reaches ours: progress overwriting itself (added
// up over runs side by side), decoder noise dropped.

#include "support/process.h"
#include "visuals/video/video_timing.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tellvane::visuals {

namespace fs = std::filesystem;

inline constexpr int SUBTITLE_FONT_SIZE = 45;
inline constexpr int SUBTITLE_BOTTOM_MARGIN = 77;
inline constexpr int SUBTITLE_BORDER_WIDTH = 5;

// "ffconcat version 1.0", then "file" and "duration" lines per entry, then the last "file"
// line once more so that ffmpeg applies the last duration.
std::string concat_list_text(const std::vector<FrameEntry>& entries);

// The font path as drawtext's option parser reads it inside single quotes.
std::string drawtext_font_path(const std::string& font_path);

// One subtitle burned in between `start` and `end` seconds, its text read from `text_file`
// (relative to ffmpeg's working folder) so that no character of it can break the filter syntax.
std::string drawtext_filter(const std::string& font_path, const std::string& text_file,
                            double start, double end);

// The same look, shown on input frames `first` to `last` (drawtext's frame number `n`).
std::string drawtext_filter_for_frames(const std::string& font_path, const std::string& text_file,
                                       long long first, long long last);

// Seconds of the music's fade-out at the end of a video of `length` seconds.
double bgm_fade_seconds(double length);

struct EncodePlan {
  fs::path concat_list; // the one-run form only
  fs::path audio;
  std::optional<fs::path> bgm;
  fs::path filter_script; // the one-run form only
  double length = 0;      // seconds
  double podcast_volume = 1.0;
  double bgm_volume = 0.0;
  fs::path output;
};

// Arguments after the program name, in ffmpeg's order: the whole video in one run.
std::vector<std::string> encode_arguments(const EncodePlan& plan);

// One piece of the video alone: its concat list through its filter script, exactly `frames`
// frames, encoded as the one run would encode them, the input frames `key_frames` as key frames,
// into a raw H.264 stream. `encoder_threads` 0 lets x264 choose.
std::vector<std::string> piece_arguments(const fs::path& concat_list, const fs::path& filter_script,
                                         long long frames, const std::vector<long long>& key_frames,
                                         int encoder_threads, const fs::path& output);

// The whole video's sound alone (podcast, music, fade), encoded once as the one run would.
std::vector<std::string> sound_arguments(const EncodePlan& plan, const fs::path& output);

// The raw H.264 stream of the whole video, at the frame rate, muxed without encoding again with
// the sound, cut at `length` seconds, the index at the front.
std::vector<std::string> join_arguments(const fs::path& video_stream, const fs::path& sound,
                                        double length, const fs::path& output);

// Where ffmpeg writes a video before it takes its real name: beside `video`, hidden, and still
// ending in ".mp4" so that ffmpeg picks the MP4 muxer and the job runner's clean-up of
// unfinished videos on a stop finds it too. A failed or killed encode thus never leaves a file
// under the video's own name for the next run to take as finished.
fs::path partial_video_path(const fs::path& video);

// Relays ffmpeg's standard error as it arrives in arbitrary chunks. Lines end at "\n" or "\r".
class FfmpegStderrRelay {
public:
  using Sink = std::function<void(std::string_view)>;
  explicit FfmpegStderrRelay(Sink out);
  void feed(std::string_view chunk) { lines_.feed(chunk); }
  void finish(); // the last unterminated line, and a line break after progress
  LineSplitter& lines() { return lines_; }

  // Harmless noise of the MP3 decoder on streamed podcast files.
  static bool is_noise(std::string_view line);
  static bool is_progress(std::string_view line);

private:
  void emit(std::string_view line);

  Sink out_;
  bool progress_last_ = false;
  LineSplitter lines_; // last: its sink calls emit
};

// Runs ffmpeg with `arguments` in `cwd`, relaying its standard error to ours. Returns the exit
// status; throws tellvane::Error when ffmpeg cannot be started.
int run_ffmpeg(const std::vector<std::string>& arguments, const fs::path& cwd);

// For a run whose input frames stand for more of the video's frames: the video's frames done
// after that many input frames.
using FramesShown = std::function<long long(long long)>;

// Runs several ffmpeg at once in `cwd`, their standard error relayed as one: their progress lines
// become one line that adds up their frames and times (in the video's frames where
// `frames_shown` has a function for the run), so that a reader sees one encode moving through
// the whole video. When one fails the others are stopped. Returns the exit statuses in order;
// throws tellvane::Error when one cannot be started (the others are then stopped).
std::vector<int> run_ffmpeg_side_by_side(const std::vector<std::vector<std::string>>& runs,
                                         const fs::path& cwd,
                                         const std::vector<FramesShown>& frames_shown = {});

} // namespace tellvane::visuals
