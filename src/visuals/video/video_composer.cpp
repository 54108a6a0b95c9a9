#include "visuals/video/video_composer.h"

#include "production/media_tools.h"
#include "storage/config.h"
#include "storage/subtitle_file.h"
#include "support/console.h"
#include "support/error.h"
#include "support/files.h"
#include "support/process.h"
#include "support/text.h"
#include "visuals/video/held_frames.h"
#include "visuals/video/video_encoding.h"
#include "visuals/video/video_pieces.h"
#include "visuals/video/video_timing.h"

#include <cmath>
#include <fmt/format.h>
#include <future>
#include <limits>
#include <map>
#include <thread>

namespace tellvane::visuals {

namespace {

using console::print;

struct Defaults {
  double cover_duration = 10.0;
  double bgm_volume = 0.09;
  double podcast_volume = 1.3;
  std::string bold_font;
};

Defaults configured_defaults() {
  Defaults d;
  if (const auto settings = config::settings()) {
    d.cover_duration = settings->COVER_DURATION;
    d.bgm_volume = settings->BGM_VOLUME;
    d.podcast_volume = settings->PODCAST_VOLUME;
    d.bold_font = settings->FONT_BOLD_PATH;
  }
  return d;
}

std::optional<fs::file_time_type> modified(const fs::path& path) {
  std::error_code ec;
  const auto time = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return time;
}

// True when the video can stay; otherwise the old file is gone (or ffmpeg will overwrite it).
bool video_up_to_date(const VideoRequest& request) {
  const auto video_time = modified(request.output_path);
  if (!video_time) return false;
  std::vector<std::pair<std::string, fs::path>> sources = {{"音频", request.audio_path}};
  if (request.subtitle_path) sources.emplace_back("字幕", *request.subtitle_path);
  if (request.scene_timeline_path) sources.emplace_back("时间轴", *request.scene_timeline_path);
  std::vector<std::string> newer;
  for (const auto& [label, path] : sources) {
    const auto time = modified(path);
    if (time && *time > *video_time)
      newer.push_back(fmt::format("{}({})", label, path.filename().string()));
  }
  if (newer.empty()) {
    print(fmt::format("  视频已存在且新于全部源文件，跳过: {}", request.output_path.string()));
    return true;
  }
  print(fmt::format("  ↻ 检测到 {} 比已有 mp4 新，重新合成: {}", text::join(newer, ", "),
                    request.output_path.filename().string()));
  std::error_code ec;
  fs::remove(request.output_path, ec);
  if (ec)
    print(
        fmt::format("  ⚠️  无法删除旧 mp4，将由 ffmpeg -y 覆盖：{}", ec.message()));
  return false;
}

VideoTiming plan_timing(const VideoRequest& request, double audio_seconds, double cover_setting) {
  const int n = static_cast<int>(request.scene_paths.size());
  if (request.scene_timeline_path) {
    if (auto timing = timeline_timing(*request.scene_timeline_path, n)) {
      print(fmt::format("  时间轴(来自 scene_timeline.json): 封面 {:.1f}s / 场景 {} 张共 {:.1f}s = "
                        "总时长 {:.1f}s",
                        timing->cover, n, timing->scenes_total(), timing->total()));
      return *timing;
    }
  }
  VideoTiming timing = even_split(audio_seconds, n, cover_setting);
  print(fmt::format("  时间轴(均分): 封面 {:.1f}s / 场景 {} × {:.1f}s = 总时长 {:.1f}s",
                    timing.cover, n, timing.scenes.empty() ? 0.0 : timing.scenes.front(),
                    timing.total()));
  return timing;
}

// The subtitle texts as files beside the filter scripts (relative to them), so that no character
// of a subtitle can break the filter syntax.
std::vector<std::string> write_cue_texts(const std::vector<storage::SubtitleCue>& cues,
                                         const fs::path& work) {
  std::vector<std::string> names;
  fs::create_directories(work / "subs");
  for (std::size_t k = 0; k < cues.size(); ++k) {
    names.push_back(fmt::format("subs/{:04d}.txt", k));
    files::write_atomic(work / names.back(), cues[k].text);
  }
  return names;
}

// Pieces encoded at once: one per core, none shorter than a few seconds, where the start-up of
// another ffmpeg would cost more than it saves.
int core_count() {
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

int encode_piece_count(double length) {
  constexpr double MIN_PIECE_SECONDS = 6.0;
  return std::clamp(static_cast<int>(length / MIN_PIECE_SECONDS), 1, core_count());
}

// x264 threads within a piece. Pieces side by side already fill the cores, and one thread each
// spares them x264's frame threading, which costs about a sixth of a 1080p encode on two cores.
int encoder_threads(std::size_t pieces) {
  if (pieces <= 1) return 0;
  return std::max(1, core_count() / static_cast<int>(pieces));
}

// Entries whose pictures carry their subtitle, each distinct picture drawn once.
std::vector<FrameEntry> draw_subtitle_frames(const std::vector<FrameEntry>& entries,
                                             const std::vector<storage::SubtitleCue>& cues,
                                             const Font& font, const fs::path& work, int workers) {
  std::vector<FrameEntry> pieces = cut_at_subtitles(entries, cues);
  const fs::path folder = work / "subframes";
  fs::create_directories(folder);
  std::map<std::pair<fs::path, std::string>, fs::path> drawn;
  std::vector<FrameTask> tasks;
  for (auto& piece : pieces) {
    if (piece.subtitle.empty()) continue;
    const auto key = std::make_pair(piece.frame, piece.subtitle);
    auto it = drawn.find(key);
    if (it == drawn.end()) {
      const fs::path output = folder / fmt::format("f_{:04d}.jpg", drawn.size());
      it = drawn.emplace(key, output).first;
      tasks.push_back({piece.frame, output, {}, piece.subtitle});
    }
    piece.frame = it->second;
  }
  prepare_frames(tasks, workers, {nullptr, &font});
  print(fmt::format("  已预绘字幕帧 {} 张，concat 条目 {} 段", tasks.size(), pieces.size()));
  return pieces;
}

// x264 refines a new picture over its first frames, nearly all of it in the first two or three,
// and then only skips; the rest of a picture's frames are held. With four, every frame stays
// above 50 dB of PSNR against x264 encoding them all (above 47 dB for pictures of pure noise);
// eight cost a sixth more time for no visible gain.
constexpr long long SETTLE_FRAMES = 4;
constexpr long long EVERY_FRAME = std::numeric_limits<long long>::max();

struct SubtitleDrawing {
  const std::vector<storage::SubtitleCue>& cues; // drawn by ffmpeg; empty when in the pictures
  const std::string& font;
  const std::vector<std::string>& cue_files;
};

struct PieceRuns {
  std::vector<std::vector<std::string>> arguments;
  std::vector<FramesShown> frames_shown;
  std::vector<HeldPiece> held;
  std::vector<fs::path> streams;
};

PieceRuns piece_runs(const std::vector<VideoPiece>& pieces, long long settle_frames,
                     const SubtitleDrawing& subtitles, const fs::path& work) {
  PieceRuns runs;
  for (std::size_t j = 0; j < pieces.size(); ++j) {
    HeldPiece held = hold_pictures(pieces[j], settle_frames);
    const fs::path list = work / fmt::format("piece_{}.txt", j);
    const fs::path filter = work / fmt::format("piece_{}.vf.txt", j);
    const fs::path coded = work / fmt::format("piece_{}.h264", j);
    files::write_atomic(list, held_concat_list_text(held));
    files::write_atomic(
        filter, piece_filter(pieces[j], held, subtitles.cues, subtitles.font, subtitles.cue_files));
    runs.arguments.push_back(piece_arguments(list, filter, held.input_frames(), held.key_frames,
                                             encoder_threads(pieces.size()), coded));
    runs.frames_shown.push_back([held](long long input) { return held.frames_after(input); });
    runs.held.push_back(std::move(held));
    runs.streams.push_back(coded);
  }
  return runs;
}

// The pieces' streams, their pictures held for their frames, as one stream of the whole video.
void write_video_stream(const PieceRuns& runs, const fs::path& output) {
  std::string whole;
  for (std::size_t j = 0; j < runs.streams.size(); ++j) {
    const auto coded = files::read_text(runs.streams[j]);
    if (!coded) throw Error(ErrorKind::internal, "无法读取编码结果: " + runs.streams[j].string());
    whole += expand_held_pictures(*coded, runs.held[j].shown);
  }
  files::write_atomic(output, whole);
}

std::size_t command_line_length(const std::vector<std::string>& argv) {
  std::size_t total = 0;
  for (const auto& arg : argv)
    total += text::cp_length(arg) + 1;
  return total;
}

struct FailureReport {
  std::string brief;
  const VideoRequest& request;
  std::size_t drawtext_filters = 0;
  fs::path work;
  std::vector<std::string> argv;
};

// The encode's own file: gone when the encode fails, the finished video when it succeeds. A
// leftover of a run that was killed is cleared first.
class PartialVideo {
public:
  explicit PartialVideo(fs::path path) : path_(std::move(path)) { discard(); }
  ~PartialVideo() {
    if (!finished_) discard();
  }
  PartialVideo(const PartialVideo&) = delete;
  PartialVideo& operator=(const PartialVideo&) = delete;

  // Gives the file the video's name; ffmpeg exiting 0 without writing it counts as a failure.
  std::error_code finish(const fs::path& video) {
    std::error_code ec;
    if (!fs::is_regular_file(path_, ec))
      return ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory);
    fs::rename(path_, video, ec);
    finished_ = !ec;
    return ec;
  }

private:
  void discard() const {
    std::error_code ec;
    fs::remove(path_, ec);
  }

  fs::path path_;
  bool finished_ = false;
};

[[noreturn]] void fail_encoding(const FailureReport& report) {
  const std::string output = report.request.output_path.string();
  const std::size_t output_length = text::cp_length(output);
  const auto ffmpeg = find_program("ffmpeg");
  console::print_err("");
  console::print_err("  ⛔ ffmpeg 成片失败，诊断信息（请整体截图反馈）：");
  console::print_err("     错误: " + report.brief);
  console::print_err("     输出文件: " + output);
  console::print_err(fmt::format("     输出路径长度: {} 字符（Windows 上限 260）", output_length));
  console::print_err("     音频文件: " + report.request.audio_path.string());
  console::print_err("     字幕文件: " + (report.request.subtitle_path
                                              ? report.request.subtitle_path->string()
                                              : std::string("（未使用）")));
  console::print_err(fmt::format("     字幕条数: {}", report.drawtext_filters));
  console::print_err(fmt::format("     场景图数量: {}", report.request.scene_paths.size()));
  console::print_err("     临时目录: " + report.work.string());
  console::print_err(
      fmt::format("     ffmpeg 命令行长度: {} 字符", command_line_length(report.argv)));
  console::print_err("     ffmpeg 路径: " +
                     (ffmpeg ? ffmpeg->string() : std::string("未在 PATH 中找到")));
  throw Error(
      ErrorKind::internal,
      fmt::format("成片合成失败（{}）；输出文件 {}（路径长 {} 字符），详细诊断已打印在上方日志，"
                  "请截图反馈",
                  report.brief, output, output_length));
}

} // namespace

fs::path compose_video(const VideoRequest& request) {
  if (!request.force && video_up_to_date(request)) return request.output_path;
  const Defaults defaults = configured_defaults();

  if (request.output_path.has_parent_path())
    fs::create_directories(request.output_path.parent_path());
  print("  开始合成视频...");
  const auto audio_seconds = production::media::audio_duration_seconds(request.audio_path);
  if (!audio_seconds)
    throw Error(ErrorKind::invalid, "无法获取音频时长: " + request.audio_path.string());
  print(fmt::format("  音频时长: {:.1f} 秒", *audio_seconds));
  if (request.scene_paths.empty()) throw Error(ErrorKind::invalid, "没有场景图片，无法合成视频");

  const VideoTiming timing = plan_timing(request, *audio_seconds, defaults.cover_duration);
  const double length = timing.total();

  const bool subtitles_exist = request.subtitle_path && fs::is_regular_file(*request.subtitle_path);
  std::vector<std::string> highlights(request.scene_paths.size());
  if (subtitles_exist)
    print("  使用语音识别字幕: " + request.subtitle_path->string());
  else
    highlights = assign_highlights(timing, request.highlights);

  const auto work_folder = files::TempPath::folder("tellvane-video-");
  const fs::path& work = work_folder.path();

  // The sound waits for no picture: it is encoded while the pictures are prepared and encoded.
  EncodePlan plan;
  plan.audio = fs::absolute(request.audio_path);
  plan.length = length;
  plan.podcast_volume = request.podcast_volume.value_or(defaults.podcast_volume);
  plan.bgm_volume = request.bgm_volume.value_or(defaults.bgm_volume);
  plan.output = partial_video_path(fs::absolute(request.output_path));
  if (request.bgm_path && !request.bgm_path->empty() && fs::is_regular_file(*request.bgm_path))
    plan.bgm = fs::absolute(*request.bgm_path);
  const fs::path sound = work / "sound.m4a";
  const std::vector<std::string> sound_run = sound_arguments(plan, sound);
  auto sound_status = std::async(std::launch::async, [&] { return run_ffmpeg(sound_run, work); });

  print("  并行预处理图片帧...");
  std::vector<FrameTask> tasks = {{request.cover_path, work / "cover.jpg", {}, {}}};
  for (std::size_t i = 0; i < request.scene_paths.size(); ++i)
    tasks.push_back(
        {request.scene_paths[i], work / fmt::format("s_{:03d}.jpg", i), highlights[i], {}});
  std::optional<Font> highlight_font;
  if (std::any_of(highlights.begin(), highlights.end(), [](const auto& h) { return !h.empty(); }))
    highlight_font.emplace(defaults.bold_font);
  const int workers = std::min(request.frame_workers, MAX_FRAME_WORKERS);
  prepare_frames(tasks, workers, {highlight_font ? &*highlight_font : nullptr, nullptr});

  std::vector<FrameEntry> entries = {{tasks[0].output, timing.cover, {}}};
  for (std::size_t i = 0; i < timing.scenes.size(); ++i)
    entries.push_back({tasks[i + 1].output, timing.scenes[i], {}});

  std::vector<storage::SubtitleCue> drawn_cues; // drawn by ffmpeg, not into the frames
  std::vector<std::string> cue_files;
  std::string subtitle_font;
  if (subtitles_exist) {
    const auto font = config::resolve_subtitle_font_path();
    const auto cues = storage::load_subtitle_cues(*request.subtitle_path);
    if (!font) {
      print("  警告：未找到可用中文字体，跳过字幕");
    } else if (production::media::ffmpeg_supports_drawtext()) {
      print("  字幕字体: " + font->string());
      drawn_cues = cues;
      cue_files = write_cue_texts(cues, work);
      subtitle_font = font->string();
      // One concat entry per picture and subtitle, so each subtitle is drawn once per entry.
      entries = cut_at_subtitles(entries, cues);
    } else {
      const auto ffmpeg = find_program("ffmpeg");
      print(fmt::format("  警告：当前 ffmpeg（{}）不支持 drawtext 滤镜，改为把字幕预先绘制进图片帧",
                        ffmpeg ? ffmpeg->string() : std::string("未知路径")));
      print("  字幕字体: " + font->string());
      const Font subtitle_font(font->string());
      entries = draw_subtitle_frames(entries, cues, subtitle_font, work, workers);
    }
  }

  if (std::fabs(plan.podcast_volume - 1.0) > 0.001)
    print(fmt::format("  播客音量: ×{:.2f}（原始电平 = 1.00）", plan.podcast_volume));
  if (plan.bgm)
    print(fmt::format("  背景音乐: {} (音量 {:.2f}, 视频 {:.1f}s, 淡出 {:.1f}s)",
                      plan.bgm->filename().string(), plan.bgm_volume, length,
                      bgm_fade_seconds(length)));

  // The pieces side by side, then their pictures held for their frames and muxed with the sound
  // without encoding again.
  const std::vector<VideoPiece> pieces =
      split_into_pieces(entries, encode_piece_count(length), frame_count(length));
  const SubtitleDrawing subtitles{drawn_cues, subtitle_font, cue_files};
  const fs::path stream = work / "video.h264";

  print(fmt::format("  正在用 ffmpeg 编码视频...（{} 段并行）", pieces.size()));
  PartialVideo partial(plan.output);
  FailureReport report{{}, request, drawn_cues.size(), work, {}};
  auto fail_with = [&](const std::vector<std::string>& arguments, int status) {
    report.brief = fmt::format("ffmpeg 退出码 {}", status);
    report.argv = {"ffmpeg"};
    report.argv.insert(report.argv.end(), arguments.begin(), arguments.end());
    fail_encoding(report);
  };
  auto run_all = [&](const std::vector<std::vector<std::string>>& runs,
                     const std::vector<FramesShown>& frames_shown) {
    const std::vector<int> statuses = run_ffmpeg_side_by_side(runs, work, frames_shown);
    // The run that failed by itself, not one stopped because of it (those end on a signal).
    for (bool stopped : {false, true})
      for (std::size_t i = 0; i < runs.size(); ++i)
        if (statuses[i] != 0 && (stopped || statuses[i] > 0)) fail_with(runs[i], statuses[i]);
  };
  try {
    PieceRuns runs = piece_runs(pieces, SETTLE_FRAMES, subtitles, work);
    run_all(runs.arguments, runs.frames_shown);
    if (const int status = sound_status.get(); status != 0) fail_with(sound_run, status);
    try {
      write_video_stream(runs, stream);
    } catch (const UnsupportedStream& e) {
      print(fmt::format("  编码器输出的格式不能沿用静止画面（{}），改为逐帧编码", e.what()));
      runs = piece_runs(pieces, EVERY_FRAME, subtitles, work);
      run_all(runs.arguments, runs.frames_shown);
      write_video_stream(runs, stream);
    }
    const auto join = join_arguments(stream, sound, length, plan.output);
    if (const int status = run_ffmpeg(join, work); status != 0) fail_with(join, status);
  } catch (const Error& e) {
    if (!report.brief.empty()) throw;
    report.brief = text::cp_cut(e.what(), 200);
    fail_encoding(report);
  }
  if (const std::error_code ec = partial.finish(request.output_path)) {
    report.brief = "无法把编码结果改名为成片：" + ec.message();
    fail_encoding(report);
  }

  std::error_code ec;
  const auto size = fs::file_size(request.output_path, ec);
  print(fmt::format("  视频已保存: {} ({:.1f} MB)", request.output_path.string(),
                    ec ? 0.0 : static_cast<double>(size) / 1048576.0));
  return request.output_path;
}

} // namespace tellvane::visuals
