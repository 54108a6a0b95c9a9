#pragma once

// Audio measuring, MP3 re-wrapping and joining through the outside programs ffmpeg and ffprobe,
// started by bare name so that the first copy on PATH runs (the launcher puts the packaged one
// first). A missing program, a non-zero exit or a time-out is never an exception here: each
// call has its own fallback, and the caller decides whether no answer is an error.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tellvane::production::media {

namespace fs = std::filesystem;

inline constexpr std::chrono::seconds MEASURE_TIMEOUT{120};
inline constexpr std::chrono::seconds PROBE_TIMEOUT{30};
inline constexpr std::chrono::seconds MP3_REWRAP_TIMEOUT{15};
inline constexpr std::chrono::seconds MP3_JOIN_TIMEOUT{300};

// The duration found by decoding the whole stream: the last "out_time_us=" progress value.
std::optional<long long> decoded_duration_us(const fs::path& audio);

// The container's own duration in seconds. For headerless MP3 streams it is an estimate from
// the bit rate and runs long, which is why decoding comes first.
std::optional<double> container_duration_seconds(const fs::path& audio);

// Decoded duration, else the container value; nothing when both fail.
std::optional<double> audio_duration_seconds(const fs::path& audio);

// Decoded duration in whole milliseconds (microseconds ÷ 1000, rounded), else the container
// value in milliseconds.
std::optional<long long> audio_duration_ms(const fs::path& audio);

// Whether ffmpeg has the drawtext filter. When the answer cannot be had (no ffmpeg, a failed
// listing) the filter is assumed present: the video step then finds out for itself.
bool ffmpeg_supports_drawtext();

// The MP3 bytes passed through ffmpeg's muxer, which writes clean frame headers for players
// that choke on the streamed form. Any failure gives the bytes back unchanged and is logged as a
// warning under "TTSPreview".
std::string rewrap_mp3(const std::string& mp3);

// Joins MP3 files in order into one re-encoded MP3 (24 kHz, 128 kb/s). When ffmpeg cannot do
// it the files are concatenated byte by byte, which MP3 players accept, and a warning under
// "SeedTTS" says why. Throws tellvane::Error only when a part cannot be read or the output
// cannot be written.
void join_mp3(const std::vector<fs::path>& parts, const fs::path& output);

// One line of an ffmpeg concat list naming `path`, quoted for the demuxer.
std::string concat_list_line(const fs::path& path);

} // namespace tellvane::production::media
