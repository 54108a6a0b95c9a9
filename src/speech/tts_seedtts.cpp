/*
 * Voices a dialogue script with one seed-tts-2.0 voice, carrying episode and per-line
 * instructions. generate_single_voice checks the speaker and its resource and returns early if the
 * output exists. Next, plan_single_voice sanitises the lines and merges neighbours that share an
 * instruction into batches. After the keys are checked, and under a machine-wide file lock, each
 * batch is built by build_seedtts_request and sent through stream_unidirectional with up to
 * SEEDTTS_MAX_ATTEMPTS tries. The batches' audio is kept in order and written as one MP3,
 * re-encoded when there is more than one; resolve_resource_id and stream_unidirectional also serve
 * the voice-sample code.
 */
#include "speech/tts_seedtts.h"

#include "production/media_tools.h"
#include "production/retry_budget.h"
#include "speech/protocol/client.h"
#include "speech/tts_doubao.h"
#include "storage/config.h"
#include "storage/endpoints.h"
#include "support/console.h"
#include "support/environment.h"
#include "support/file_lock.h"
#include "support/files.h"
#include "support/json_file.h"
#include "support/logging.h"
#include "support/process.h"
#include "support/text.h"
#include "support/uuid.h"
#include "support/websocket.h"

#include <algorithm>
#include <fmt/format.h>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace tellvane::speech {

namespace {

using protocol::EventType;
using protocol::Message;
using protocol::MsgType;

// Resource id of podcast-only voices; generate_single_voice compares against it to refuse them.
constexpr std::string_view kPodcastOnlyResource = "volc.service_type.10050";
constexpr std::size_t kLargestMessage = 10 * 1024 * 1024;
constexpr int kSampleRate = 24000;
// The status_code of a session that ended well.
constexpr long kSessionSucceeded = 20000000;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = logging::get("SeedTTS");
  return log;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Read from the environment on each call; unset or blank gives SEEDTTS_DEFAULT_MODEL.
std::string seed_model() {
  std::string model = text::strip(environment::get("VOLC_TTS_SEED_MODEL").value_or(""));
  return model.empty() ? std::string(SEEDTTS_DEFAULT_MODEL) : model;
}

// The value is trimmed and lower-cased before comparison, so " TRUE " and "Yes" count; anything
// else, unset included, is false.
bool tag_parser_from_environment() {
  const std::string value =
      text::ascii_lower(text::strip(environment::get("VOLC_TTS_SEED_USE_TAG_PARSER").value_or("")));
  return value == "是" || value == "1" || value == "y" || value == "on" || value == "yes" ||
         value == "true";
}

std::string dump_ascii(const Json& value) {
  return value.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
}

// Refusals of the handshake that no retry can change: the account or the keys are wrong.
[[noreturn]] void throw_handshake_refusal(const ws::WebSocketHandshakeRefused& e) {
  // 401 and 403 become PodcastBusinessError with their own codes and the response body, which the
  // retry loop passes on without another attempt; any other refused status is rethrown as it came.
  if (e.status() == 403)
    throw PodcastBusinessError(
        "豆包语音合成 2.0（seed-tts-2.0）连接被拒：HTTP 403（资源未授权）。\n"
        "  多半是火山引擎账号还没开通「语音合成大模型 2.0」，或当前 App Key / Access Key "
        "不属于已开通 2.0 的账号。\n"
        "  建议：① 登录火山引擎控制台 → 语音技术 → 语音合成大模型，开通「2.0」后再试；② "
        "本频道走的是语音指令版（manifest 里 "
        "tts_engine=seedtts），用的资源和默认播客频道不同，开通了播客≠开通了 2.0；③ 确认 .env 里 "
        "VOLC_TTS_APP_KEY / VOLC_TTS_ACCESS_KEY "
        "填的是同一个已开通账号。该错误重试无效，已直接终止。",
        "seedtts_handshake_403", e.body());
  if (e.status() == 401)
    throw PodcastBusinessError("豆包语音合成 2.0（seed-tts-2.0）鉴权失败：HTTP 401。\n"
                               "  请检查 .env 里的 VOLC_TTS_APP_KEY / VOLC_TTS_ACCESS_KEY "
                               "是否填错或已失效。该错误重试无效，已直接终止。",
                               "seedtts_handshake_401", e.body());
  throw e;
}

// One connection, one request, the audio of one batch.
std::string synthesise_batch(const Json& request, const std::string& resource_id,
                             const SingleVoiceTiming& timing) {
  std::string audio;
  try {
    // Only a refused handshake is translated here; every other exception goes up to the retry loop
    // unchanged.
    audio = stream_unidirectional(request, resource_id,
                                  {.failure_prefix = "seed-tts-2.0 合成失败: ",
                                   .frame_wait = timing.frame_wait,
                                   .open_timeout = timing.open_timeout,
                                   .close_timeout = timing.close_timeout});
  } catch (const ws::WebSocketHandshakeRefused& e) {
    throw_handshake_refusal(e);
  }
  // A session that ends without audio is made a transient error so that it is retried.
  if (audio.empty()) throw Error(ErrorKind::transient, "seed-tts-2.0 单段未收到任何音频数据");
  return audio;
}

std::string voice_batch_with_retries(const Json& request, const std::string& resource_id,
                                     std::size_t index, std::size_t total,
                                     const SingleVoiceTiming& timing) {
  std::string last_error;
  // Example with SEEDTTS_MAX_ATTEMPTS = 3: attempts 1 and 2 each fail, draw one retry from the
  // run's budget, print (1/2) then (2/2) and pause for retry_pause. Attempt 3 fails and breaks
  // without drawing, and an Error carrying the last failure's text is thrown.
  for (int attempt = 1; attempt <= SEEDTTS_MAX_ATTEMPTS; ++attempt) {
    try {
      return synthesise_batch(request, resource_id, timing);
    } catch (const PodcastBusinessError&) {
      throw;
    } catch (const Error& e) {
      // A budget that ran out ends the run; every other failure of one attempt may pass.
      if (e.kind() == ErrorKind::business || e.kind() == ErrorKind::budget) throw;
      // Other Error kinds, system errors and runtime errors count as a failed attempt; an
      // exception of any other type leaves the loop at once.
      last_error = e.what();
    } catch (const std::system_error& e) {
      last_error = e.what();
    } catch (const std::runtime_error& e) {
      last_error = e.what();
    }
    logger()->warn("第 {}/{} 段合成异常（第 {} 次）：{}", index, total, attempt, last_error);
    if (attempt == SEEDTTS_MAX_ATTEMPTS) break;
    production::try_consume_retry("语音指令配音");
    console::print(fmt::format("  第 {}/{} 段配音中断，正在重试 ({}/{})...", index, total, attempt,
                               SEEDTTS_MAX_ATTEMPTS - 1));
    std::this_thread::sleep_for(timing.retry_pause);
  }
  throw Error(ErrorKind::transient, fmt::format("第 {}/{} 段配音失败：已重试 {} 次仍未完成：{}",
                                                index, total, SEEDTTS_MAX_ATTEMPTS, last_error));
}

// The machine-wide turn: held while the batches are voiced, released however they end.
std::optional<FileLock> take_machine_lock(const SingleVoiceTiming& timing) {
  // Where file locks are unsupported, the synthesis runs with no machine-wide serialisation.
  if (!FileLock::supported()) {
    console::print("  [tts_seedtts] 警告：当前平台不支持进程锁，跳过全局配音串行保护");
    return std::nullopt;
  }
  const fs::path path = config::locations().DATA_DIR / SEEDTTS_LOCK_FILE;
  std::error_code ec;
  // A failure to create the folder is ignored here; it would show up when the lock file is opened.
  fs::create_directories(path.parent_path(), ec);
  std::optional<FileLock> lock;
  try {
    lock.emplace(FileLock::open(path));
  } catch (const std::system_error& e) {
    throw Error(ErrorKind::internal,
                fmt::format("无法打开配音锁文件 {}: {}", path.string(), e.code().message()));
  }
  // Polled rather than blocked in flock(): a blocked call could not be told apart from a hang,
  // and the poll costs nothing beside a synthesis that takes minutes.
  bool announced = false;
  while (!lock->try_lock()) {
    if (!announced) {
      console::print("  [tts_seedtts] 另一个任务正在生成单人语音，等待全局配音锁释放 ...");
      announced = true;
    }
    std::this_thread::sleep_for(timing.lock_poll);
  }
  // The holder writes its process id into the lock file once it has the lock.
  lock->write_content(std::to_string(current_process_id()));
  // The lock is held for as long as the caller keeps the returned value.
  return lock;
}

void write_joined(const std::vector<std::string>& batches, const fs::path& output_path) {
  if (!output_path.parent_path().empty()) fs::create_directories(output_path.parent_path());
  if (batches.size() == 1) {
    files::write_atomic(output_path, production::media::rewrap_mp3(batches.front()));
    return;
  }
  // Re-encoded rather than appended: plain joining leaves a click at every seam.
  const auto folder = files::TempPath::folder("seedtts_");
  std::vector<fs::path> parts;
  for (std::size_t k = 0; k < batches.size(); ++k) {
    // Four-digit zero-padded indices name the parts in batch order; the temporary folder stays in
    // scope until join_mp3 has returned.
    parts.push_back(folder.path() / fmt::format("seg_{:04d}.mp3", k));
    files::write_atomic(parts.back(), batches[k]);
  }
  production::media::join_mp3(parts, output_path);
}

} // namespace

std::string resolve_resource_id(std::string_view voice) {
  // Tests run in this order, and the first match wins. Example: "S_abc_tob" gets
  // volc.megatts.default although it also ends in "_tob"; "x_v2_saturn_bigtts" gets the
  // podcast-only resource; "x_uranus_bigtts" and "saturn_x" get seed-tts-2.0; anything else falls
  // to the last id.
  if (voice.rfind("S_", 0) == 0) return "volc.megatts.default";
  if (ends_with(voice, "_v2_saturn_bigtts")) return std::string(kPodcastOnlyResource);
  if (voice.find("uranus") != std::string_view::npos || voice.rfind("saturn_", 0) == 0 ||
      voice.find("_cs_tob") != std::string_view::npos || ends_with(voice, "_tob"))
    return "seed-tts-2.0";
  return "volc.service_type.10029";
}

std::string stream_unidirectional(const Json& request, const std::string& resource_id,
                                  const UnidirectionalCall& call) {
  const auto settings = config::settings();
  ws::WebSocketOptions options;
  options.headers = {
      {"X-Api-App-Key", settings->VOLC_TTS_APP_KEY},
      {"X-Api-Access-Key", settings->VOLC_TTS_ACCESS_KEY},
      {"X-Api-Resource-Id", resource_id},
      {"X-Api-Connect-Id", uuid::v4()},
  };
  options.open_timeout = call.open_timeout;
  // frame_wait serves both as the keep-alive setting and as the wait for each message.
  options.keep_alive = call.frame_wait;
  options.message_wait = call.frame_wait;
  options.close_timeout = call.close_timeout;
  options.max_message_size = kLargestMessage;

  // Connected outside the try: if connect throws there is no socket to close.
  const auto ws = ws::WebSocket::connect(endpoints::volc_tts_single_ws_url(), options);
  std::string audio;
  try {
    protocol::full_client_request(*ws, dump_ascii(request));
    while (true) {
      const Message message = protocol::receive_message(*ws);
      if (message.type == MsgType::AudioOnlyServer) {
        audio += message.payload;
      } else if (message.type == MsgType::Error) {
        throw_service_error(protocol::payload_text(message.payload), call.failure_prefix);
      } else if (message.type == MsgType::FullServerResponse) {
        // The end of the session says how it ended: a status other than success is a
        // failure, with the service's reason, not a session that merely had no audio.
        if (message.event == EventType::SessionFinished) {
          // Only a numeric status_code other than kSessionSucceeded fails the session. A payload
          // that does not parse, is not an object or has no numeric status_code ends it as a
          // success.
          const auto status = json_file::parse(protocol::payload_text(message.payload));
          if (status && status->is_object() && status->value("status_code", Json()).is_number() &&
              (*status)["status_code"] != kSessionSucceeded)
            throw_service_error(protocol::payload_text(message.payload), call.failure_prefix);
          break;
        }
        if (message.event == EventType::SessionFailed)
          throw_service_error(protocol::payload_text(message.payload), call.failure_prefix);
      }
    }
  } catch (...) {
    ws->close();
    throw;
  }
  ws->close();
  return audio;
}

SingleVoicePlan plan_single_voice(const std::vector<authoring::DialogueLine>& lines,
                                  std::string_view episode_instruction, std::size_t max_chars) {
  SingleVoicePlan plan;
  plan.default_instruction = text::strip(episode_instruction);
  for (const auto& line : lines) {
    const std::string spoken = text::strip(line.text);
    // Blank lines are dropped before sanitising, so they give no segment.
    if (spoken.empty()) continue;
    SanitizedText clean = sanitize_podcast_text(spoken);
    for (auto& word : clean.replaced)
      if (std::find(plan.replaced.begin(), plan.replaced.end(), word) == plan.replaced.end())
        plan.replaced.push_back(word);
    std::string instruction = text::strip(line.instruction);
    // A line with no instruction of its own takes the episode's, so it can share a batch with
    // lines whose own instruction equals the episode's.
    if (instruction.empty()) instruction = plan.default_instruction;
    plan.segments.push_back({std::move(clean.text), std::move(instruction)});
  }

  // Example with max_chars = 10 and segments "abcd" (A), "efg" (A), "hi" (A), "j" (B): "abcd"
  // opens a batch of 4; "efg" fits at 4 + 1 + 3 = 8 and is joined with a line feed. "hi" would
  // make 8 + 1 + 2 = 11, so it opens a new batch; "j" has another instruction and opens a third.
  // The +1 counts the line feed.
  std::size_t batch_length = 0;
  for (const auto& segment : plan.segments) {
    const std::size_t length = text::cp_length(segment.text);
    if (!plan.batches.empty() && plan.batches.back().instruction == segment.instruction &&
        batch_length + 1 + length <= max_chars) {
      plan.batches.back().text += "\n" + segment.text;
      batch_length += 1 + length;
    } else {
      plan.batches.push_back(segment);
      batch_length = length;
    }
  }
  return plan;
}

std::size_t seedtts_max_chars() {
  const std::string value = text::strip(environment::get("VOLC_TTS_SEED_MAX_CHARS").value_or(""));
  // Only up to nine digits are accepted, which keeps std::stoul within range. Examples: "2000"
  // gives 2000; "150" is under the minimum and "1e3" or "-5" is not all digits, so each gives the
  // default.
  if (value.empty() || value.size() > 9 ||
      value.find_first_not_of("0123456789") != std::string::npos)
    return SEEDTTS_DEFAULT_MAX_CHARS;
  const std::size_t n = std::stoul(value);
  return n >= SEEDTTS_MIN_MAX_CHARS ? n : SEEDTTS_DEFAULT_MAX_CHARS;
}

Json build_seedtts_request(const std::string& speaker, const SpeechSegment& batch,
                           std::optional<double> speech_rate, bool use_tag_parser) {
  Json additions = Json{{"disable_markdown_filter", false}};
  Json req_params = Json::object();
  req_params["speaker"] = speaker;
  req_params["audio_params"] = Json{{"format", "mp3"},
                                    {"sample_rate", kSampleRate},
                                    {"speech_rate", speech_rate_to_api(speech_rate)},
                                    {"enable_timestamp", false}};
  req_params["text"] = batch.text;
  // The model, the instruction as context text and the tag-parser flag are sent only for a batch
  // that has an instruction; a batch without one goes out with no model field.
  if (!batch.instruction.empty()) {
    req_params["model"] = seed_model();
    // The service reads only the first context text.
    additions["context_texts"] = Json::array({batch.instruction});
    if (use_tag_parser) additions["use_tag_parser"] = true;
  }
  req_params["additions"] = additions.dump();
  return Json{{"user", Json{{"uid", uuid::v4()}}}, {"req_params", std::move(req_params)}};
}

fs::path generate_single_voice(const std::vector<authoring::DialogueLine>& dialogue_lines,
                               const fs::path& output_path, const std::string& speaker_in,
                               const SingleVoiceOptions& options, const SingleVoiceTiming& timing) {
  const std::string speaker = text::strip(speaker_in);
  if (speaker.empty())
    throw Error(ErrorKind::invalid, "seedtts 配音需要一个有效音色（tts_speaker_1）。");
  const std::string resource_id = resolve_resource_id(speaker);
  if (resource_id == kPodcastOnlyResource)
    throw Error(ErrorKind::invalid,
                "当前音色是双人播客专用音色，不能走 seed-tts-2.0 单向流式语音指令。请换成 "
                "*_uranus_bigtts / saturn_* 这类豆包 2.0 单向流式音色，或把频道 manifest 的 "
                "tts_engine 改回 podcast。");

  std::error_code ec;
  // Any existing path counts, even an empty file, and an error from exists is treated as absent.
  // The check comes before the plan and the key check, so a finished episode needs no keys.
  if (fs::exists(output_path, ec)) {
    console::print(fmt::format("  音频已存在，跳过生成: {}", output_path.string()));
    return output_path;
  }

  const SingleVoicePlan plan =
      plan_single_voice(dialogue_lines, options.instruction, seedtts_max_chars());
  if (!plan.replaced.empty())
    console::print("  [tts_seedtts] 已自动替换 P0 敏感词（避免内容审核）：" +
                   text::join(plan.replaced, "、"));
  // Tested after blank lines are dropped, so a script of only blank lines is refused here.
  if (plan.segments.empty())
    throw Error(ErrorKind::invalid, "seedtts 配音需要对话脚本，但 content.md 没解析出任何台词。");
  // value_or evaluates its argument, so the environment is read even when the option is set; its
  // answer is used only when the option is empty.
  const bool use_tag_parser = options.use_tag_parser.value_or(tag_parser_from_environment());

  // Counts lines whose instruction differs from the episode's, so a line repeating the episode's
  // instruction is not counted.
  const auto own_instructions =
      std::count_if(plan.segments.begin(), plan.segments.end(), [&](const SpeechSegment& s) {
        return s.instruction != plan.default_instruction;
      });
  std::string summary =
      fmt::format("  生成模式 seed-tts-2.0 · 单人语音指令 · speaker={} · {} 段台词合并成 {} 次合成",
                  speaker, plan.segments.size(), plan.batches.size());
  summary += plan.default_instruction.empty()
                 ? std::string(" · 无整集指令")
                 : fmt::format(" · 整集指令「{}…」", text::cp_cut(plan.default_instruction, 20));
  if (own_instructions > 0) summary += fmt::format(" · {} 句带独立指令", own_instructions);
  console::print(summary);
  // The model line is printed exactly when some request will carry a model field.
  if (std::any_of(plan.batches.begin(), plan.batches.end(),
                  [](const SpeechSegment& b) { return !b.instruction.empty(); }))
    console::print(fmt::format("  资源ID: {} · 模型: {}", resource_id, seed_model()));

  // Missing keys cannot appear between attempts, so retrying them would only spend the run's
  // paid retries on a configuration mistake.
  const auto settings = config::settings();
  if (text::is_blank(settings->VOLC_TTS_APP_KEY) || text::is_blank(settings->VOLC_TTS_ACCESS_KEY))
    throw Error(ErrorKind::invalid,
                "未配置 VOLC_TTS_APP_KEY / VOLC_TTS_ACCESS_KEY，无法走语音指令配音。请先在 .env "
                "中填好「豆包 TTS APP Key / Access Key」。");

  std::vector<std::string> voiced;
  {
    // The lock lives until the end of this block, so it is released before the file is written and
    // also when a batch throws.
    const auto lock = take_machine_lock(timing);
    const std::size_t total = plan.batches.size();
    for (std::size_t i = 0; i < total; ++i) {
      const Json request =
          build_seedtts_request(speaker, plan.batches[i], options.speech_rate, use_tag_parser);
      // Indices are 1-based in messages; each batch's audio is kept in memory, in order, until all
      // are done.
      voiced.push_back(voice_batch_with_retries(request, resource_id, i + 1, total, timing));
      console::print(fmt::format("  第 {}/{} 段配音完成（{:.0f} KB）", i + 1, total,
                                 static_cast<double>(voiced.back().size()) / 1024.0));
      if (i + 1 < total) std::this_thread::sleep_for(timing.batch_pause);
    }
  }

  write_joined(voiced, output_path);
  // A missing or empty output file is an internal error.
  const auto size = fs::file_size(output_path, ec);
  if (ec || size == 0) throw Error(ErrorKind::internal, "seedtts 配音未能写出音频文件");
  console::print(fmt::format("  音频已保存: {} ({:.1f} MB)", output_path.string(),
                             static_cast<double>(size) / 1048576.0));
  return output_path;
}

} // namespace tellvane::speech
