#include "speech/tts_doubao.h"

#include "production/retry_budget.h"
#include "speech/protocol/client.h"
#include "storage/config.h"
#include "storage/endpoints.h"
#include "support/console.h"
#include "support/files.h"
#include "support/json_file.h"
#include "support/logging.h"
#include "support/text.h"
#include "support/uuid.h"
#include "support/websocket.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <map>
#include <system_error>
#include <thread>

namespace tellvane::speech {

namespace {

using protocol::EventType;
using protocol::Message;
using protocol::MsgType;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = logging::get("PodcastTTS");
  return log;
}

struct Replacement {
  std::string_view word;
  std::string_view replacement;
};

// Applied in this order: a longer phrase goes before the shorter word inside it, so that the
// phrase is replaced whole and reported once.
constexpr Replacement kSensitiveWords[] = {
    {"天安门事件", "那段特殊时期"},
    {"六四事件", "那段特殊时期"},
    {"失足少年感化院", "少年辅育院"},
    {"少年感化院", "少年辅育院"},
    {"感化院", "辅育院"},
    {"管训班", "辅育班"},
    {"打架斗殴什么都干", "少年时期没少惹麻烦"},
    {"打架斗殴", "惹是生非"},
    {"正面硬刚必死", "正面硬碰必败"},
    {"硬刚必死", "硬碰必败"},
    {"魔鬼少年期", "叛逆少年时期"},
    {"问题少年", "叛逆少年"},
};

struct BusinessRule {
  std::string_view code;
  std::vector<std::string_view> needles;
  std::string_view first_line;
  std::string_view advice;
};

const std::vector<BusinessRule>& business_rules() {
  static const std::vector<BusinessRule> rules = {
      {"content_filter",
       {"content filter", "textriskauditfailed", "illegalpayload"},
       "播客文案触发了豆包内容安全审核（content filter）。",
       "建议：检查脚本是否包含敏感词、政治/暴力/"
       "低俗等违规内容，调整文案后再生成；该错误重试无效，已直接终止。"},
      {"content_length",
       {"content length"},
       "播客文案超过豆包模型上下文长度限制（content length）。",
       "建议：把对话脚本拆短，或减少 prompt "
       "字数，控制在模型上限以内；该错误重试无效，已直接终止。"},
      {"outline_empty",
       {"get outline base model return empty", "getoutlinefailed"},
       "豆包播客大纲生成返回空（base model return empty）。",
       "建议：检查 prompt/主题是否过短或过于模糊，补充上下文后再试；该错误重试无效，已直接终止。"},
      {"quota_exceeded",
       {"quota exceeded"},
       "豆包播客接口并发配额超限（quota exceeded: concurrency）。",
       "建议：减少并发任务数，或稍后再试；该错误立即重试无效，已直接终止。"},
      {"invalid_param",
       {"invalid param", "podcasttts invalid"},
       "豆包播客接口参数错误（invalid param）。",
       "建议：检查音色 ID、action、speakers 等参数是否填写正确；该错误重试无效，已直接终止。"},
  };
  return rules;
}

bool truthy(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer() || value.is_number_unsigned()) return value.get<long long>() != 0;
  if (value.is_number_float()) return value.get<double>() != 0.0;
  if (value.is_string() || value.is_array() || value.is_object()) return !value.empty();
  return false;
}

// A round-start or round-end payload; anything but a JSON object is a broken conversation.
Json parse_round_payload(const Message& message) {
  auto parsed = json_file::parse(message.payload);
  if (!parsed || !parsed->is_object())
    throw protocol::ProtocolError(fmt::format("{} 的内容不是有效的 JSON 对象: {}",
                                              protocol::name_of(message.event), message.payload));
  return std::move(*parsed);
}

std::string dump_ascii(const Json& value) {
  return value.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
}

std::string speakers_text(const std::array<std::string, 2>& speakers) {
  return fmt::format("['{}', '{}']", speakers[0], speakers[1]);
}

// What survives between the attempts of one synthesis.
struct SynthesisState {
  std::string accepted;    // audio of finished rounds, in arrival order
  std::string round_audio; // audio of the round in progress
  long long last_finished_round = -1;
  // The id the round in progress announced at its start; the end of a round need not repeat it.
  std::optional<long long> current_round;
  std::string task_id; // the first session's id
  bool round_complete = true;
  bool session_finished = false;
};

std::optional<long long> integer_round_id(const Json& data) {
  if (data.contains("round_id") &&
      (data["round_id"].is_number_integer() || data["round_id"].is_number_unsigned()))
    return data["round_id"].get<long long>();
  return std::nullopt;
}

// Whether the next attempt continues the task instead of starting over. Besides a round cut
// short, a connection lost between two rounds must resume too: starting over would voice the
// finished rounds a second time after the audio already kept.
bool resumes(const SynthesisState& st) {
  return !st.task_id.empty() && (!st.round_complete || !st.accepted.empty());
}

// One connection: send the request and collect rounds until the session finishes. Returns
// whether every round that started also ended cleanly.
bool run_attempt(ws::WebSocket& ws, const PodcastRequest& request, SynthesisState& st) {
  Json payload = request.payload;
  if (resumes(st))
    payload["retry_info"] =
        Json{{"retry_task_id", st.task_id}, {"last_finished_round_id", st.last_finished_round}};

  protocol::start_connection(ws);
  protocol::wait_for_event(ws, MsgType::FullServerResponse, EventType::ConnectionStarted);

  const std::string session_id = uuid::v4();
  if (st.task_id.empty()) st.task_id = session_id;
  st.session_finished = false;

  protocol::start_session(ws, dump_ascii(payload), session_id);
  protocol::wait_for_event(ws, MsgType::FullServerResponse, EventType::SessionStarted);
  protocol::finish_session(ws, session_id);
  console::print("  请求已发送，等待音频生成...");

  while (true) {
    Message message = protocol::receive_message(ws);
    if (message.event == EventType::SessionFinished) {
      st.session_finished = true;
      break;
    }
    if (message.type == MsgType::AudioOnlyServer &&
        message.event == EventType::PodcastRoundResponse) {
      st.round_audio += message.payload;
    } else if (message.type == MsgType::Error) {
      throw_service_error(protocol::payload_text(message.payload), "豆包播客 API 错误: ");
    } else if (message.type == MsgType::FullServerResponse &&
               message.event == EventType::PodcastRoundStart) {
      const Json data = parse_round_payload(message);
      const Json round_id = data.contains("round_id") ? data["round_id"] : Json(-1);
      const Json speaker = data.contains("speaker") ? data["speaker"] : Json("");
      st.current_round = integer_round_id(data);
      logger()->info("Round {} 开始 (speaker={})",
                     round_id.is_string() ? round_id.get<std::string>() : round_id.dump(),
                     speaker.is_string() ? speaker.get<std::string>() : speaker.dump());
      st.round_complete = false;
    } else if (message.type == MsgType::FullServerResponse &&
               message.event == EventType::PodcastRoundEnd) {
      const Json data = parse_round_payload(message);
      if (data.contains("is_error") && truthy(data["is_error"])) {
        logger()->warn("Round 异常: {}", json_file::dump(data, -1));
        break;
      }
      st.round_complete = true;
      if (auto finished = integer_round_id(data).value_or(st.current_round.value_or(-1));
          finished >= 0)
        st.last_finished_round = finished;
      st.current_round.reset();
      st.accepted += st.round_audio;
      st.round_audio.clear();
    } else if (message.type == MsgType::FullServerResponse &&
               message.event == EventType::PodcastEnd) {
      logger()->info("播客生成结束");
    }
  }

  // Left early after a failed round: whatever the service still sends belongs to a session
  // that is given up, so waiting for its goodbye could only turn a retry into a protocol error.
  if (!st.session_finished) return false;

  const bool audio_complete = st.round_complete;
  try {
    protocol::finish_connection(ws);
    protocol::wait_for_event(ws, MsgType::FullServerResponse, EventType::ConnectionFinished);
  } catch (const Error& e) {
    // The session already delivered every round: a connection that breaks while saying
    // goodbye must not send the whole podcast round again.
    if (!audio_complete || e.kind() == ErrorKind::business) throw;
    logger()->warn("结束连接时出错（音频已完整，不再重试）: {}", e.what());
  }
  return st.round_complete;
}

} // namespace

PodcastBusinessError::PodcastBusinessError(std::string friendly_message, std::string code,
                                           std::string raw)
    : Error(ErrorKind::business, friendly_message), friendly_message_(std::move(friendly_message)),
      code_(std::move(code)), raw_(std::move(raw)) {}

std::optional<PodcastBusinessError> classify_podcast_error(std::string_view raw) {
  const std::string lower = text::ascii_lower(raw);
  for (const auto& rule : business_rules())
    for (auto needle : rule.needles)
      if (lower.find(needle) != std::string::npos)
        return PodcastBusinessError(fmt::format("{}\n  {}", rule.first_line, rule.advice),
                                    std::string(rule.code), std::string(raw));
  return std::nullopt;
}

void throw_service_error(std::string_view raw, std::string_view transient_prefix) {
  if (auto business = classify_podcast_error(raw)) throw *business;
  throw Error(ErrorKind::transient, std::string(transient_prefix) + std::string(raw));
}

SanitizedText sanitize_podcast_text(std::string_view input) {
  SanitizedText result{std::string(input), {}};
  if (result.text.empty()) return result;
  for (const auto& row : kSensitiveWords) {
    if (result.text.find(row.word) == std::string::npos) continue;
    result.text = text::replace_all(result.text, row.word, row.replacement);
    result.replaced.emplace_back(row.word);
  }
  return result;
}

int speech_rate_to_api(std::optional<double> factor) {
  if (!factor || !std::isfinite(*factor)) return 0;
  const double clamped = std::clamp(*factor, 0.8, 2.0);
  // nearbyint rounds halves to even under the default rounding mode.
  return static_cast<int>(std::nearbyint((clamped - 1.0) * 100.0));
}

PodcastRequest build_podcast_request(const std::string& text,
                                     const std::vector<authoring::DialogueLine>& lines,
                                     const PodcastOverrides& overrides) {
  const auto settings = config::settings();
  PodcastRequest request;

  // The dialogue as the service will hear it.
  std::vector<std::pair<std::string, std::string>> normalized;
  std::vector<std::string> dialogue_hits;
  for (const auto& line : lines) {
    std::string speaker = text::strip(line.speaker);
    std::string spoken = text::strip(line.text);
    if (spoken.empty()) continue;
    SanitizedText clean = sanitize_podcast_text(spoken);
    for (auto& word : clean.replaced)
      if (std::find(dialogue_hits.begin(), dialogue_hits.end(), word) == dialogue_hits.end())
        dialogue_hits.push_back(word);
    normalized.emplace_back(std::move(speaker), std::move(clean.text));
  }
  if (!dialogue_hits.empty())
    request.notices.push_back(
        "  [tts_doubao] 已自动替换 P0 敏感词（避免豆包播客 content filter）：" +
        text::join(dialogue_hits, "、"));

  request.action = overrides.action ? *overrides.action : settings->VOLC_TTS_ACTION;
  auto chosen = [](const std::optional<std::string>& own, const std::string& global) {
    if (own) {
      std::string trimmed = text::strip(*own);
      if (!trimmed.empty()) return trimmed;
    }
    return global;
  };
  const std::string speaker_1 = chosen(overrides.speaker_1, settings->VOLC_TTS_SPEAKER_1);
  const std::string speaker_2 = chosen(overrides.speaker_2, settings->VOLC_TTS_SPEAKER_2);
  std::string voice_mode =
      overrides.voice_mode ? text::ascii_lower(text::strip(*overrides.voice_mode)) : "";
  if (voice_mode.empty()) voice_mode = "dual";

  if (voice_mode == "single") {
    // The podcast-only voices can only be reached through this service, so one voice still
    // takes the two-voice route, in both slots.
    request.speakers = {speaker_1, speaker_1};
    request.random_order = false;
  } else {
    request.speakers = {speaker_1, speaker_2};
    request.random_order =
        overrides.random_order ? *overrides.random_order : settings->VOLC_TTS_RANDOM_ORDER;
  }

  Json payload = Json::object();
  payload["input_id"] = uuid::v4();
  payload["action"] = request.action;
  payload["use_head_music"] = false;
  payload["use_tail_music"] = false;
  payload["audio_config"] = Json{{"format", "mp3"},
                                 {"sample_rate", PODCAST_SAMPLE_RATE},
                                 {"speech_rate", speech_rate_to_api(overrides.speech_rate)}};
  payload["speaker_info"] =
      Json{{"random_order", request.random_order},
           {"speakers", Json::array({request.speakers[0], request.speakers[1]})}};

  if (request.action == 3) {
    if (normalized.empty())
      throw Error(ErrorKind::invalid, "VOLC_TTS_ACTION=3 需要对话脚本（nlp_texts），但 content.md "
                                      "里没解析出任何【角色】台词。");
    // Names take the voices in order of first appearance, alternating; a third name shares the
    // first voice.
    std::map<std::string, std::size_t> voice_of;
    Json nlp_texts = Json::array();
    for (const auto& [speaker, spoken] : normalized) {
      auto it = voice_of.find(speaker);
      if (it == voice_of.end()) it = voice_of.emplace(speaker, voice_of.size() % 2).first;
      nlp_texts.push_back(Json{{"speaker", request.speakers[it->second]}, {"text", spoken}});
    }
    payload["nlp_texts"] = std::move(nlp_texts);
  } else if (request.action == 4) {
    const std::string prompt = text::strip(text);
    if (prompt.empty())
      throw Error(ErrorKind::invalid, "VOLC_TTS_ACTION=4 需要 prompt_text，但传入文本为空。");
    SanitizedText clean = sanitize_podcast_text(prompt);
    if (!clean.replaced.empty())
      request.notices.push_back("  [tts_doubao] prompt_text 已自动替换 P0 敏感词：" +
                                text::join(clean.replaced, "、"));
    payload["prompt_text"] = clean.text;
  } else {
    if (text::is_blank(text))
      throw Error(ErrorKind::invalid, "VOLC_TTS_ACTION=0 需要 input_text，但传入文本为空。");
    SanitizedText clean = sanitize_podcast_text(text);
    if (!clean.replaced.empty())
      request.notices.push_back("  [tts_doubao] input_text 已自动替换 P0 敏感词：" +
                                text::join(clean.replaced, "、"));
    payload["input_text"] = clean.text;
  }
  request.payload = std::move(payload);
  return request;
}

ws::WebSocketOptions podcast_connection_options(const PodcastTiming& timing) {
  const auto settings = config::settings();
  ws::WebSocketOptions options;
  options.headers = {
      {"X-Api-App-Id", settings->VOLC_TTS_APP_KEY},
      {"X-Api-App-Key", endpoints::podcast_app_key()},
      {"X-Api-Access-Key", settings->VOLC_TTS_ACCESS_KEY},
      {"X-Api-Resource-Id", std::string(config::VOLC_TTS_RESOURCE_ID)},
      {"X-Api-Connect-Id", uuid::v4()},
  };
  options.open_timeout = timing.open_timeout;
  options.keep_alive = timing.keep_alive;
  options.message_wait = timing.frame_wait;
  options.close_timeout = timing.close_timeout;
  return options;
}

fs::path generate_podcast(const std::string& text, const fs::path& output_path,
                          const std::vector<authoring::DialogueLine>& dialogue_lines,
                          const PodcastOverrides& overrides) {
  return generate_podcast_with_timing(text, output_path, dialogue_lines, overrides,
                                      PodcastTiming{});
}

fs::path generate_podcast_with_timing(const std::string& text, const fs::path& output_path,
                                      const std::vector<authoring::DialogueLine>& dialogue_lines,
                                      const PodcastOverrides& overrides,
                                      const PodcastTiming& timing) {
  std::error_code ec;
  if (fs::exists(output_path, ec)) {
    console::print(fmt::format("  音频已存在，跳过生成: {}", output_path.string()));
    return output_path;
  }

  const PodcastRequest request = build_podcast_request(text, dialogue_lines, overrides);
  for (const auto& notice : request.notices)
    console::print(notice);

  const bool single = request.speakers[0] == request.speakers[1];
  console::print(fmt::format("  生成模式 action={} · {}语音 · speakers={}", request.action,
                             single ? "单人" : "双人", speakers_text(request.speakers)));
  console::print("  正在连接豆包语音播客服务...");
  console::print(fmt::format("  资源ID: {}", config::VOLC_TTS_RESOURCE_ID));

  // Made once: every attempt of one synthesis announces the same connect id.
  const ws::WebSocketOptions options = podcast_connection_options(timing);
  const std::string url = endpoints::volc_tts_ws_url();

  SynthesisState st;
  std::optional<std::string> last_error;
  bool success = false;
  int attempts_left = PODCAST_MAX_ATTEMPTS;
  while (true) {
    std::unique_ptr<ws::WebSocket> ws;
    try {
      ws = ws::WebSocket::connect(url, options);
      success = run_attempt(*ws, request, st);
    } catch (const PodcastBusinessError& e) {
      console::print(fmt::format("  豆包播客业务错误（不重试）：{}", e.friendly_message()));
      logger()->error("播客业务错误（不重试）: code={} raw={}", e.code(), e.raw());
      throw;
    } catch (const protocol::ProtocolError& e) {
      // A frame that cannot be read is not retried, and the decoder's own words tell the
      // creator nothing: say whose answer it was and what to do.
      logger()->error("播客数据无法解析: {}", e.what());
      throw Error(
          ErrorKind::invalid,
          fmt::format("豆包播客服务返回了无法解析的数据（{}）。请稍后回到「生产」页重新生成；"
                      "若反复出现，请检查网络代理是否改动了连接。",
                      e.what()));
    } catch (const Error& e) {
      if (e.kind() != ErrorKind::transient) throw;
      last_error = e.what();
      logger()->warn("播客生成异常: {}", e.what());
    } catch (const std::system_error& e) {
      last_error = e.what();
      logger()->warn("播客生成异常: {}", e.what());
    }
    if (ws) ws->close();
    if (success) {
      console::print("  音频生成完成。");
      break;
    }

    st.round_audio.clear();
    --attempts_left;
    if (attempts_left <= 0) break;
    production::try_consume_retry("豆包配音");
    const int attempt = PODCAST_MAX_ATTEMPTS - attempts_left;
    const std::string hint = (resumes(st) && st.last_finished_round >= 0)
                                 ? fmt::format("，从 round {} 断点续传", st.last_finished_round)
                                 : std::string();
    console::print(
        fmt::format("  配音中断，正在重试 ({}/{}){}...", attempt, PODCAST_MAX_ATTEMPTS, hint));
    logger()->warn("播客未完成{} (剩余重试 {})", hint, attempts_left);
    std::this_thread::sleep_for(timing.retry_pause);
  }

  if (!success) {
    const std::string resume = st.last_finished_round >= 0
                                   ? fmt::format("（上次完成到 round {}）", st.last_finished_round)
                                   : std::string();
    const std::string detail = last_error ? "：" + *last_error : std::string();
    throw Error(ErrorKind::transient, fmt::format("播客音频生成失败：已重试 {} 次仍未完成{}{}",
                                                  PODCAST_MAX_ATTEMPTS, resume, detail));
  }
  if (st.accepted.empty()) throw Error(ErrorKind::transient, "未收到任何音频数据");

  files::write_atomic(output_path, st.accepted);
  console::print(fmt::format("  音频已保存: {} ({:.1f} MB)", output_path.string(),
                             static_cast<double>(st.accepted.size()) / 1048576.0));
  return output_path;
}

} // namespace tellvane::speech
