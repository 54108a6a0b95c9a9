/*
 * Makes short MP3 voice samples, either one at a time or in a command-line batch over a folder.
 * synthesize_to_file checks the voice, destination and keys and picks the words through
 * resolve_preview_text. Voices with the podcast-only suffix then go through a podcast-service
 * WebSocket session, and every other voice goes through stream_unidirectional; the audio is
 * written in one piece at the end. voice_samples_main walks a given or catalogued list of voices,
 * skips non-empty files that exist, and counts made, kept and failed samples. Nothing is retried:
 * a voice that fails in the batch is reported and the loop goes on.
 */
#include "speech/tts_preview.h"

#include "production/media_tools.h"
#include "speech/protocol/client.h"
#include "speech/tts_doubao.h"
#include "speech/tts_seedtts.h"
#include "storage/config.h"
#include "storage/endpoints.h"
#include "storage/templates.h"
#include "storage/voice_samples.h"
#include "support/app_paths.h"
#include "support/console.h"
#include "support/error.h"
#include "support/files.h"
#include "support/json.h"
#include "support/json_file.h"
#include "support/logging.h"
#include "support/text.h"
#include "support/uuid.h"
#include "support/websocket.h"

#include <chrono>
#include <fmt/format.h>
#include <system_error>

namespace tellvane::speech {

namespace {

using protocol::EventType;
using protocol::Message;
using protocol::MsgType;

// Longest silence allowed between frames on both routes; the podcast connection also uses it as
// its keep-alive setting.
constexpr std::chrono::seconds kFrameWait{30};
constexpr std::size_t kLargestMessage = 10 * 1024 * 1024;
constexpr std::string_view kPodcastOnlySuffix = "_v2_saturn_bigtts";

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = logging::get("TTSPreview");
  return log;
}

// The length check comes first because substr would throw for a voice shorter than the suffix.
// Example: "abc_v2_saturn_bigtts" is podcast-only, "abc_bigtts" is not.
bool is_podcast_only(std::string_view voice) {
  return voice.size() >= kPodcastOnlySuffix.size() &&
         voice.substr(voice.size() - kPodcastOnlySuffix.size()) == kPodcastOnlySuffix;
}

bool keys_configured() {
  const auto settings = config::settings();
  return !text::is_blank(settings->VOLC_TTS_APP_KEY) &&
         !text::is_blank(settings->VOLC_TTS_ACCESS_KEY);
}

// Compact dump with non-ASCII characters escaped; invalid UTF-8 is replaced instead of making dump
// throw.
std::string dump_ascii(const Json& value) {
  return value.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
}

// Booleans count as they are, numbers when non-zero, and strings, arrays and objects when
// non-empty; null is false. Example: 0 and "" are false, 1 and "x" are true.
bool truthy(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0.0;
  if (value.is_string() || value.is_array() || value.is_object()) return !value.empty();
  return false;
}

// Refusals keep their PodcastBusinessError type, and any other exception is reported through
// throw_service_error with the preview prefix. A stream that ends without audio becomes a
// transient error.
std::string unidirectional_sample(const std::string& voice, const std::string& spoken) {
  Json req_params = Json::object();
  req_params["speaker"] = voice;
  req_params["audio_params"] =
      Json{{"format", "mp3"}, {"sample_rate", PODCAST_SAMPLE_RATE}, {"enable_timestamp", false}};
  req_params["text"] = spoken;
  req_params["additions"] = Json{{"disable_markdown_filter", false}}.dump();
  const Json request{{"user", Json{{"uid", uuid::v4()}}}, {"req_params", std::move(req_params)}};

  std::string audio;
  try {
    audio = stream_unidirectional(request, resolve_resource_id(voice), {.frame_wait = kFrameWait});
  } catch (const PodcastBusinessError&) {
    throw;
  } catch (const std::exception& e) {
    throw_service_error(e.what(), "豆包 TTS 试听失败: ");
  }
  if (audio.empty()) throw Error(ErrorKind::transient, "豆包 TTS 试听未收到任何音频数据");
  return audio;
}

// The podcast service writes no dialogue of its own under action 3: the one line is spoken as
// given, by the voice that holds both speaker slots.
Json podcast_request(const std::string& voice, const std::string& spoken) {
  Json payload = Json::object();
  payload["input_id"] = uuid::v4();
  payload["action"] = 3;
  payload["use_head_music"] = false;
  payload["use_tail_music"] = false;
  payload["audio_config"] =
      Json{{"format", "mp3"}, {"sample_rate", PODCAST_SAMPLE_RATE}, {"speech_rate", 0}};
  payload["speaker_info"] =
      Json{{"random_order", false}, {"speakers", Json::array({voice, voice})}};
  payload["nlp_texts"] = Json::array({Json{{"speaker", voice}, {"text", spoken}}});
  return payload;
}

// Collects the rounds of one session; every failure inside is thrown with its raw text.
std::string podcast_conversation(ws::WebSocket& ws, const Json& payload) {
  // The connection must be started before a session opens. The session is finished right after it
  // starts because the whole script already went out with the start payload; the loop below then
  // reads until SessionFinished.
  protocol::start_connection(ws);
  protocol::wait_for_event(ws, MsgType::FullServerResponse, EventType::ConnectionStarted);
  const std::string session_id = uuid::v4();
  protocol::start_session(ws, dump_ascii(payload), session_id);
  protocol::wait_for_event(ws, MsgType::FullServerResponse, EventType::SessionStarted);
  protocol::finish_session(ws, session_id);

  std::string sample;
  // Audio of the round in progress joins sample only on that round's PodcastRoundEnd, so audio
  // left over when SessionFinished arrives is dropped.
  std::string round_audio;
  while (true) {
    const Message message = protocol::receive_message(ws);
    if (message.type == MsgType::AudioOnlyServer &&
        message.event == EventType::PodcastRoundResponse) {
      round_audio += message.payload;
    } else if (message.type == MsgType::Error) {
      throw Error(ErrorKind::transient, protocol::payload_text(message.payload));
    } else if (message.event == EventType::PodcastRoundEnd) {
      auto parsed = json_file::parse(message.payload);
      // A round-end payload that is not a JSON object is taken as an empty object, so the round
      // counts as good.
      const Json data = parsed && parsed->is_object() ? std::move(*parsed) : Json::object();
      if (data.contains("is_error") && truthy(data["is_error"]))
        throw Error(ErrorKind::transient,
                    fmt::format("豆包播客试听轮异常: {}", json_file::dump(data, -1)));
      sample += round_audio;
      round_audio.clear();
    } else if (message.event == EventType::SessionFailed) {
      throw Error(ErrorKind::transient, protocol::payload_text(message.payload));
    } else if (message.event == EventType::SessionFinished) {
      break;
    }
  }
  // A sample needs nothing more from this connection, so its goodbye is not awaited.
  protocol::finish_connection(ws);
  return sample;
}

// Both timings are set to 30 seconds before the options are built. The socket is closed on every
// path, and a null ws in a catch means connect itself threw.
std::string podcast_sample(const std::string& voice, const std::string& spoken) {
  PodcastTiming timing;
  timing.keep_alive = kFrameWait;
  timing.frame_wait = kFrameWait;
  ws::WebSocketOptions options = podcast_connection_options(timing);
  options.max_message_size = kLargestMessage;

  std::unique_ptr<ws::WebSocket> ws;
  std::string sample;
  try {
    ws = ws::WebSocket::connect(endpoints::volc_tts_ws_url(), options);
    sample = podcast_conversation(*ws, podcast_request(voice, spoken));
  } catch (const PodcastBusinessError&) {
    if (ws) ws->close();
    throw;
  } catch (const std::exception& e) {
    if (ws) ws->close();
    throw_service_error(e.what(), "豆包播客试听失败: ");
  }
  ws->close();
  if (sample.empty()) throw Error(ErrorKind::transient, "豆包播客试听未收到任何音频数据");
  return sample;
}

// The error_code overloads make a missing or unreadable file give false instead of throwing; a
// failed file_size shows only in ec, which the final check catches.
bool non_empty_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && fs::file_size(path, ec) > 0 && !ec;
}

} // namespace

std::string resolve_preview_text(std::string_view voice_type, std::string_view fallback) {
  if (fallback != DEFAULT_PREVIEW_TEXT) return std::string(fallback);
  // A starts-with test. Example: with the default text, "en_female_x" gets the English sentence
  // and "zh_male_x" the Chinese greeting; a caller who passes exactly the default text is treated
  // the same way.
  if (voice_type.rfind("en_", 0) == 0) return std::string(ENGLISH_PREVIEW_TEXT);
  return std::string(DEFAULT_PREVIEW_TEXT);
}

fs::path synthesize_to_file(std::string_view voice_type, const fs::path& dest_path,
                            const PreviewOptions& options) {
  const std::string voice = text::strip(voice_type);
  // The stripped id is the one used from here on, so a whitespace-only id is refused.
  if (voice.empty()) throw Error(ErrorKind::invalid, "voice_type 不能为空");
  if (!dest_path.parent_path().empty()) fs::create_directories(dest_path.parent_path());
  // The existing-file check comes before the key check, so a kept sample is returned even without
  // keys; the parent folder is created either way.
  if (!options.overwrite && non_empty_file(dest_path)) return dest_path;

  const std::string spoken = resolve_preview_text(voice, options.text);
  if (!keys_configured())
    throw Error(ErrorKind::invalid,
                "未配置 VOLC_TTS_APP_KEY / VOLC_TTS_ACCESS_KEY，无法生成音色试听。请先在 .env "
                "中填好「豆包 TTS APP Key / Access Key」。");

  // The podcast route sometimes leaves a few bytes of broken padding after the last frame,
  // which some players report as an error at the very end.
  const std::string audio = is_podcast_only(voice)
                                ? production::media::rewrap_mp3(podcast_sample(voice, spoken))
                                : unidirectional_sample(voice, spoken);
  // Written only once the whole audio is in hand, so a failed call leaves the destination as it
  // was.
  files::write_atomic(dest_path, audio);
  logger()->info("音色 {} 试听音频已生成（{} bytes）", voice, audio.size());
  return dest_path;
}

int voice_samples_main(const std::vector<std::string>& args) {
  if (args.empty()) {
    console::print_err("用法:\n"
                       "  tellvane --make-voice-samples <目录>            "
                       "（为设置页和内置频道用到的每个音色生成试听）\n"
                       "  tellvane --make-voice-samples <目录> <音色ID>...（只生成这些音色）\n"
                       "\n"
                       "需要 .env 或环境变量里的 VOLC_TTS_APP_KEY 和 VOLC_TTS_ACCESS_KEY；"
                       "已有的非空试听文件不会重做。");
    return 1;
  }
  const fs::path folder = args.front();
  std::vector<std::string> voices(args.begin() + 1, args.end());
  if (voices.empty()) {
    // Without the shipped template folder, catalogue_voices is given an empty table.
    const auto shipped = app_paths::find_resource("模板文件");
    voices = voice_samples::catalogue_voices(shipped ? templates::scan_templates(*shipped)
                                                     : templates::TemplateTable{});
  }

  // Checked before any file is touched, and reported with exit 0.
  if (!keys_configured()) {
    console::print("未配置 VOLC_TTS_APP_KEY / VOLC_TTS_ACCESS_KEY，跳过音色试听生成（没有生成任何"
                   "文件）。");
    return 0;
  }

  int made = 0;
  int kept = 0;
  int failed = 0;
  for (const auto& voice : voices) {
    const auto dest = voice_samples::sample_path(folder, voice);
    // sample_path gives nothing for an id that cannot be a file name; that counts as a failure.
    if (!dest) {
      console::print_err(fmt::format("  音色 ID 不能用作文件名，已跳过: {}", voice));
      ++failed;
      continue;
    }
    // Checked here as well as inside synthesize_to_file so that a kept sample is counted as kept
    // rather than made.
    if (non_empty_file(*dest)) {
      console::print(fmt::format("  已存在，跳过: {}", voice));
      ++kept;
      continue;
    }
    try {
      synthesize_to_file(voice, *dest);
      std::error_code ec;
      console::print(fmt::format("  已生成: {}（{} bytes）", voice, fs::file_size(*dest, ec)));
      ++made;
    } catch (const std::exception& e) {
      console::print_err(fmt::format("  生成失败: {}: {}", voice, e.what()));
      ++failed;
    }
  }
  console::print(fmt::format("音色试听：新生成 {} 个，已有 {} 个，失败 {} 个 → {}", made, kept,
                             failed, folder.string()));
  // Any failure, unusable ids included, makes the exit status 1.
  return failed > 0 ? 1 : 0;
}

} // namespace tellvane::speech
