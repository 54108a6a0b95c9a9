#pragma once

// Real speech for the simulated speech services: espeak-ng's Mandarin voice, encoded by ffmpeg
// as MP3 at 24 kHz (the podcast service's format) without a whole-file header, so that the
// clips of several rounds join into one playable stream. Every produced audio is remembered
// under the SHA-256 of its bytes, with the texts and times of its parts, in <state>/audio/, so
// that the recognition simulator can later "recognise" exactly what was spoken.

#include "cloudsim/recorder.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace cloudsim {

struct Clip {
  std::string mp3;
  int duration_ms = 0;
};

// One spoken part of a remembered audio.
struct Segment {
  std::string text;
  std::string speaker;
  long long round_id = -1;
  std::string mp3; // the part's bytes, in order
};

class SpeechAudio {
public:
  // Clips are cached in `cache_dir`, which several simulators may share.
  SpeechAudio(std::filesystem::path state_dir, std::filesystem::path cache_dir);

  // Speech for `text` in voice slot 0 or 1, at the service's speech rate (−50…100, 0 normal).
  // Cached by text, slot and rate. Throws std::runtime_error when a tool fails.
  Clip speak(const std::string& text, int voice_slot, int speech_rate);

  // Remembers the audio made of `segments` joined in order; returns its SHA-256.
  std::string remember(const std::vector<Segment>& segments);
  std::optional<Json> lookup(const std::string& sha256) const;

private:
  std::filesystem::path state_dir_;
  std::filesystem::path cache_dir_;
  std::mutex mutex_;
};

// Playing time of an MP3 stream, counted frame by frame (exact for streams without a
// whole-file header, whose container duration would be a guess).
int mp3_duration_ms(std::string_view mp3);

} // namespace cloudsim
