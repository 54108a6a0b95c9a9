#pragma once

#include "cloudsim/faults.h"
#include "cloudsim/latency.h"
#include "cloudsim/recorder.h"
#include "cloudsim/speech_audio.h"

#include <filesystem>
#include <string>

namespace cloudsim {

// What every simulated service shares: where it listens, its state folder, the request
// recording, the fault book, the service delays and the speech maker.
struct SimContext {
  SimContext(std::filesystem::path state, const std::filesystem::path& cache, int bound_port)
      : state_dir(std::move(state)), port(bound_port), recorder(state_dir / "requests.jsonl"),
        audio(state_dir, cache) {}

  std::filesystem::path state_dir;
  int port;
  Recorder recorder;
  FaultBook faults;
  Latency latency;
  SpeechAudio audio;

  std::string http_base() const { return "http://127.0.0.1:" + std::to_string(port); }
  std::string ws_base() const { return "ws://127.0.0.1:" + std::to_string(port); }
};

} // namespace cloudsim
