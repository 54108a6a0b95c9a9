#include "storage/voice_samples.h"

#include "storage/env_store.h"
#include "support/text.h"

#include <algorithm>

namespace tellvane::voice_samples {

namespace {

constexpr std::size_t kLongestId = 128;

void add_voice(std::vector<std::string>& voices, const std::optional<std::string>& raw) {
  if (!raw) return;
  std::string voice = text::strip(*raw);
  if (!is_sample_voice_id(voice)) return;
  if (std::find(voices.begin(), voices.end(), voice) == voices.end())
    voices.push_back(std::move(voice));
}

} // namespace

bool is_sample_voice_id(std::string_view voice) {
  if (voice.empty() || voice.size() > kLongestId) return false;
  return std::all_of(voice.begin(), voice.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

std::optional<fs::path> sample_path(const fs::path& folder, std::string_view voice) {
  if (!is_sample_voice_id(voice)) return std::nullopt;
  return folder / (std::string(voice) + std::string(SAMPLE_EXTENSION));
}

std::vector<std::string> catalogue_voices(const templates::TemplateTable& shipped_channels) {
  std::vector<std::string> voices;
  for (const auto& row : env_store::SECRET_METADATA)
    if (row.widget == "tts-voice") add_voice(voices, row.default_value);
  for (const auto& channel : shipped_channels.channels) {
    if (!templates::is_builtin_template(channel.key)) continue;
    add_voice(voices, channel.tts_speaker_1);
    add_voice(voices, channel.tts_speaker_2);
  }
  return voices;
}

} // namespace tellvane::voice_samples
