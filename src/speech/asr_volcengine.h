#pragma once

// Recorded-audio recognition with the Volcengine (Doubao) big-model file recognition service,
// and what the program makes of its timed sentences: the subtitle file of a topic, and plain
// text in short paragraphs for a creative brief.

#include "storage/subtitle_file.h"
#include "support/json.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tellvane::speech {

namespace fs = std::filesystem;

using Utterance = storage::SubtitleCue;

// The accepted upload extensions (lower case, with the dot), sorted.
extern const std::vector<std::string> BRIEF_IMPORT_AUDIO_EXTS;

// The service's "format" for the file's extension. Throws tellvane::Error (a configuration
// error, never retried) for any other extension.
std::string detect_audio_format(const fs::path& audio_path);

// --- subtitles ---------------------------------------------------------------------------------

// Screen-sized pieces of one sentence, trimmed of edge punctuation.
std::vector<std::string> cut_subtitle_text(std::string_view text);
// Every utterance cut into pieces, each piece with its share of the utterance's time.
std::vector<Utterance> split_into_subtitle_pieces(const std::vector<Utterance>& utterances);

// --- the service ------------------------------------------------------------------------------

struct DialogueContext {
  std::string text; // the "context" value: a JSON text, newest line first
  int lines = 0;
};
// The most recent dialogue lines that fit the context limits; nothing when none fits.
std::optional<DialogueContext> build_dialogue_context(const std::vector<std::string>& lines);

// The sentences of a recognition result ("result"."utterances"), with sane times.
std::vector<Utterance> parse_utterances(const Json& response);

// Waits of the recognition protocol; the defaults are the service's. Tests shorten them.
struct RecognitionPacing {
  std::chrono::milliseconds retry_pause{1000};
  std::chrono::milliseconds query_pause{2000};
  int max_queries = 180;
};

struct RecognitionCall {
  std::optional<fs::path> audio_path;
  std::optional<std::string> audio_url;
  std::optional<DialogueContext> context;
  bool brief = false; // adds the voice-activity segment length
};

// The request body (members in the service's order).
Json build_recognition_body(const RecognitionCall& call, const std::string& app_key);

// One recognition in the configured mode ("flash" or "submit"); the service's JSON body.
// Throws tellvane::Error with the program's message on any failure.
Json recognize(const RecognitionCall& call, const RecognitionPacing& pacing = {});

struct SrtResult {
  std::vector<Utterance> utterances;
  fs::path path;
};

// What to do with a subtitle file that is already there.
enum class ExistingSrt {
  reuse,     // read it back instead of recognising again
  recognise, // recognise again and replace it
};

struct SrtOptions {
  std::optional<std::string> audio_url =
      {}; // the audio at this address instead of the file's bytes
  ExistingSrt existing = ExistingSrt::reuse;
  // The script's spoken texts, sent along as context.
  std::optional<std::vector<std::string>> dialogue_lines = {};
  RecognitionPacing pacing = {};
};

// Recognises the audio into `srt_output`.
SrtResult transcribe_to_srt(const fs::path& audio_path, const fs::path& srt_output,
                            const SrtOptions& options = {});

// --- brief text -------------------------------------------------------------------------------

std::vector<std::string> split_brief_sentences(std::string_view text);
std::string arrange_brief_utterances(const std::vector<Utterance>& utterances);
std::string arrange_brief_text(std::string_view text);

// Recognises an uploaded recording into plain text in short paragraphs.
std::string transcribe_to_text(const fs::path& audio_path,
                               const std::optional<std::string>& audio_url = std::nullopt,
                               const RecognitionPacing& pacing = {});

} // namespace tellvane::speech
