#include "cloudsim/speech_audio.h"

#include "cloudsim/hashing.h"
#include "support/files.h"
#include "support/process.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fmt/format.h>
#include <stdexcept>
#include <unistd.h>

namespace cloudsim {

namespace fs = std::filesystem;

namespace {

struct Voice {
  const char* name;
  int pitch;
};
// Two clearly different voices for the two speaker slots.
constexpr Voice kVoices[] = {{"cmn", 35}, {"cmn+f3", 70}};

void run_tool(const std::vector<std::string>& argv) {
  const auto result = tellvane::run_capture(argv, std::chrono::seconds(120));
  if (result.timed_out) throw std::runtime_error(argv.front() + " timed out");
  if (result.exit_code != 0)
    throw std::runtime_error(
        fmt::format("{} failed ({}): {}", argv.front(), result.exit_code, result.err));
}

std::string read_all(const fs::path& path) {
  auto bytes = tellvane::files::read_text(path);
  if (!bytes) throw std::runtime_error("cannot read " + path.string());
  return *bytes;
}

} // namespace

int mp3_duration_ms(std::string_view mp3) {
  static constexpr int kBitrates[2][15] = {
      {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}, // MPEG-1 layer III
      {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}, // MPEG-2 and 2.5 layer III
  };
  static constexpr int kRates[3][3] = {
      {44100, 48000, 32000}, {22050, 24000, 16000}, {11025, 12000, 8000}};
  std::size_t pos = 0;
  // An ID3v2 tag in front is skipped by its declared size.
  if (mp3.size() >= 10 && mp3.substr(0, 3) == "ID3") {
    const auto b = [&](std::size_t i) {
      return static_cast<std::size_t>(static_cast<unsigned char>(mp3[i]) & 0x7F);
    };
    pos = 10 + ((b(6) << 21) | (b(7) << 14) | (b(8) << 7) | b(9));
  }
  double seconds = 0.0;
  while (pos + 4 <= mp3.size()) {
    const auto h0 = static_cast<unsigned char>(mp3[pos]);
    const auto h1 = static_cast<unsigned char>(mp3[pos + 1]);
    const auto h2 = static_cast<unsigned char>(mp3[pos + 2]);
    if (h0 != 0xFF || (h1 & 0xE0) != 0xE0) {
      ++pos;
      continue;
    }
    const int version_bits = (h1 >> 3) & 0x03; // 0: 2.5, 2: 2, 3: 1
    const int layer_bits = (h1 >> 1) & 0x03;   // 1: layer III
    const int bitrate_index = h2 >> 4;
    const int rate_index = (h2 >> 2) & 0x03;
    if (version_bits == 1 || layer_bits != 1 || bitrate_index == 0 || bitrate_index == 15 ||
        rate_index == 3) {
      ++pos;
      continue;
    }
    const bool mpeg1 = version_bits == 3;
    const int rate = kRates[mpeg1 ? 0 : (version_bits == 2 ? 1 : 2)][rate_index];
    const int kbps = kBitrates[mpeg1 ? 0 : 1][bitrate_index];
    const int padding = (h2 >> 1) & 0x01;
    const std::size_t length =
        static_cast<std::size_t>((mpeg1 ? 144 : 72) * kbps * 1000 / rate + padding);
    seconds += static_cast<double>(mpeg1 ? 1152 : 576) / rate;
    pos += std::max<std::size_t>(length, 1);
  }
  return static_cast<int>(std::lround(seconds * 1000.0));
}

SpeechAudio::SpeechAudio(fs::path state_dir, fs::path cache_dir)
    : state_dir_(std::move(state_dir)), cache_dir_(std::move(cache_dir)) {}

Clip SpeechAudio::speak(const std::string& text, int voice_slot, int speech_rate) {
  const Voice voice = kVoices[voice_slot == 1 ? 1 : 0];
  const int rate = std::clamp(speech_rate, -50, 100);
  const int words_per_minute =
      std::clamp(static_cast<int>(std::lround(175.0 * (1.0 + rate / 100.0))), 80, 450);
  const std::string key =
      sha256_hex(fmt::format("{}|{}|{}|{}", voice.name, voice.pitch, words_per_minute, text));
  const fs::path cache = cache_dir_ / (key + ".mp3");

  std::lock_guard lock(mutex_);
  std::error_code ec;
  if (!fs::exists(cache, ec)) {
    // Work beside the cache, so that the finished clip is renamed into place whole even when
    // another simulator shares the cache.
    const fs::path work = cache_dir_ / ("tmp-" + std::to_string(::getpid()));
    fs::create_directories(work);
    const fs::path text_file = work / (key + ".txt");
    const fs::path wav = work / (key + ".wav");
    const fs::path mp3 = work / (key + ".mp3");
    tellvane::files::write_atomic(text_file, text);
    run_tool({"espeak-ng", "-v", voice.name, "-p", std::to_string(voice.pitch), "-s",
              std::to_string(words_per_minute), "-w", wav.string(), "-f", text_file.string()});
    run_tool({"ffmpeg",     "-nostdin", "-v",    "error",       "-y", "-i",
              wav.string(), "-ar",      "24000", "-ac",         "1",  "-codec:a",
              "libmp3lame", "-b:a",     "32k",   "-write_xing", "0",  "-id3v2_version",
              "0",          "-f",       "mp3",   mp3.string()});
    fs::rename(mp3, cache);
    fs::remove(text_file, ec);
    fs::remove(wav, ec);
  }
  Clip clip;
  clip.mp3 = read_all(cache);
  clip.duration_ms = mp3_duration_ms(clip.mp3);
  return clip;
}

std::string SpeechAudio::remember(const std::vector<Segment>& segments) {
  std::string joined;
  Json parts = Json::array();
  long long start_ms = 0;
  for (const auto& segment : segments) {
    const int duration = mp3_duration_ms(segment.mp3);
    parts.push_back(Json{{"round_id", segment.round_id},
                         {"speaker", segment.speaker},
                         {"text", segment.text},
                         {"start_ms", start_ms},
                         {"end_ms", start_ms + duration},
                         {"byte_offset", joined.size()},
                         {"byte_length", segment.mp3.size()},
                         {"sha256", sha256_hex(segment.mp3)}});
    start_ms += duration;
    joined += segment.mp3;
  }
  const std::string hash = sha256_hex(joined);
  Json record{
      {"sha256", hash}, {"bytes", joined.size()}, {"duration_ms", start_ms}, {"segments", parts}};
  std::lock_guard lock(mutex_);
  tellvane::files::write_atomic(state_dir_ / "audio" / (hash + ".json"),
                                record.dump(2, ' ', false, Json::error_handler_t::replace) + "\n");
  return hash;
}

std::optional<Json> SpeechAudio::lookup(const std::string& sha256) const {
  if (sha256.size() != 64 || sha256.find_first_not_of("0123456789abcdef") != std::string::npos)
    return std::nullopt;
  auto text = tellvane::files::read_text(state_dir_ / "audio" / (sha256 + ".json"));
  if (!text) return std::nullopt;
  Json parsed = Json::parse(*text, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

} // namespace cloudsim
