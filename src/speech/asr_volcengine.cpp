#include "speech/asr_volcengine.h"

#include "production/retry_budget.h"
#include "storage/config.h"
#include "storage/endpoints.h"
#include "storage/subtitle_file.h"
#include "support/codec.h"
#include "support/console.h"
#include "support/error.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/json_file.h"
#include "support/text.h"
#include "support/uuid.h"

#include <algorithm>
#include <cstdint>
#include <fmt/format.h>
#include <thread>
#include <utility>

namespace tellvane::speech {

namespace {

constexpr int MAX_HTTP_ATTEMPTS = 3;
constexpr int MAX_RECOGNITION_ATTEMPTS = 3;
constexpr double FLASH_TIMEOUT_SECONDS = 180;
constexpr double SUBMIT_TIMEOUT_SECONDS = 120;
constexpr double QUERY_TIMEOUT_SECONDS = 60;
constexpr std::size_t CONTEXT_MAX_CHARS = 700;
constexpr std::size_t CONTEXT_MAX_LINES = 20;
constexpr std::size_t PIECE_TARGET_CHARS = 16;
constexpr std::size_t PIECE_HARD_CUT_CHARS = 20;
constexpr std::size_t PIECE_MIN_TAIL_CHARS = 8;
constexpr long long PIECE_MIN_MS = 400;
constexpr long long EMPTY_UTTERANCE_MS = 500;
constexpr long long MAX_TIME_MS = 100LL * 3600 * 1000 - 1; // "99:59:59,999"
constexpr int BRIEF_VAD_SEGMENT_MS = 1200;
constexpr long long BRIEF_PARAGRAPH_GAP_MS = 2000;
constexpr std::size_t BRIEF_LINES_PER_PARAGRAPH = 3;
constexpr std::size_t BRIEF_LONGEST_SENTENCE = 100;

constexpr std::string_view STATUS_OK = "20000000";
constexpr std::string_view CONSOLE_ADDRESS = "https://console.volcengine.com/speech/app";

constexpr std::u32string_view BREAK_CHARS = U"，,。.！!？?；;：:、 ";
constexpr std::u32string_view PIECE_EDGE_CHARS = U"，。！？,.!?；;：: ";
constexpr std::u32string_view SENTENCE_END_CHARS = U"。！？!?；;";

// Failures that retrying cannot mend: the user has to change a setting or the input.
constexpr std::string_view NON_RETRYABLE_MARKERS[] = {
    "缺少豆包录音文件识别密钥",         "未在该应用下开通", "未知 VOLC_ASR_MODE",
    "必须提供 audio_path 或 audio_url", "不支持的音频格式", "标准版接口只收音频链接"};

const std::vector<std::pair<std::string, std::string>>& format_table() {
  static const std::vector<std::pair<std::string, std::string>> table = {
      {".mp3", "mp3"}, {".wav", "wav"}, {".ogg", "ogg"}, {".opus", "opus"}, {".m4a", "m4a"},
      {".aac", "aac"}, {".amr", "amr"}, {".spx", "spx"}, {".pcm", "pcm"},   {".mp4", "mp4"}};
  return table;
}

bool contains_char(std::u32string_view set, char32_t c) {
  return set.find(c) != std::u32string_view::npos;
}

struct Keys {
  std::string app_key;
  std::string access_key;
  std::string resource_id;
  std::string mode_setting;
};

std::string mode_of(const Keys& keys) {
  const std::string mode = text::ascii_lower(text::strip(keys.mode_setting));
  return mode.empty() ? "submit" : mode;
}

Keys current_keys() {
  Keys keys;
  if (auto s = config::settings()) {
    keys.app_key = text::strip(s->VOLC_ASR_APP_KEY);
    keys.access_key = text::strip(s->VOLC_ASR_ACCESS_KEY);
    keys.resource_id = text::strip(s->VOLC_ASR_RESOURCE_ID);
    keys.mode_setting = s->VOLC_ASR_MODE;
  }
  // The service opens the flash endpoint to its turbo resource only; without a resource of the
  // user's choice each mode gets the one it works with.
  if (keys.resource_id.empty())
    keys.resource_id = mode_of(keys) == "flash" ? "volc.bigasr.auc_turbo" : "volc.seedasr.auc";
  return keys;
}

void require_keys(const Keys& keys) {
  if (keys.app_key.empty() || keys.access_key.empty())
    throw Error(
        ErrorKind::invalid,
        "缺少豆包录音文件识别密钥：请在 .env 配置 VOLC_TTS_APP_KEY / VOLC_TTS_ACCESS_KEY（ASR "
        "会默认复用），或单独填写 VOLC_ASR_*。");
}

bool is_non_retryable(std::string_view message) {
  return std::any_of(
      std::begin(NON_RETRYABLE_MARKERS), std::end(NON_RETRYABLE_MARKERS),
      [&](std::string_view marker) { return message.find(marker) != std::string_view::npos; });
}

// POST with the protocol's own retry of time-outs and broken connections; anything the server
// answers goes back to the caller, whatever its HTTP status.
http::Response post_with_retry(http::Request request, std::string_view label,
                               const RecognitionPacing& pacing) {
  request.method = "POST";
  for (int attempt = 1;; ++attempt) {
    try {
      return http::perform(request);
    } catch (const Error& e) {
      if (e.kind() != ErrorKind::transient || attempt >= MAX_HTTP_ATTEMPTS) throw;
      console::print(fmt::format("  {}请求超时或断连，正在重试 ({}/{})...", label, attempt,
                                 MAX_HTTP_ATTEMPTS));
      production::try_consume_retry(label);
      std::this_thread::sleep_for(pacing.retry_pause);
    }
  }
}

std::string service_error(std::string_view stage, const http::Response& response,
                          const std::string& resource_id) {
  const std::string code = response.header("x-api-status-code");
  const std::string msg = response.header("x-api-message");
  std::string message = fmt::format("AUC {}失败: code={} msg={} logid={}", stage, code, msg,
                                    response.header("x-tt-logid"));
  if (code == "45000010" || code == "45000030" ||
      text::ascii_lower(msg).find("resource") != std::string::npos)
    message += fmt::format(
        "\n当前资源 {} 未在该应用下开通。请到火山引擎控制台（{}）→ "
        "应用管理，为**同一个应用**勾选并开通「大模型录音文件识别」；仅开通双人播客 TTS "
        "不能自动生成字幕。",
        resource_id, CONSOLE_ADDRESS);
  return message;
}

Json response_json(const http::Response& response) {
  auto parsed = json_file::parse(response.body);
  return parsed ? *parsed : Json::object();
}

std::vector<std::pair<std::string, std::string>> base_headers(const Keys& keys,
                                                              const std::string& task_id) {
  return {{"X-Api-App-Key", keys.app_key},
          {"X-Api-Access-Key", keys.access_key},
          {"X-Api-Resource-Id", keys.resource_id},
          {"X-Api-Request-Id", task_id}};
}

Json recognize_flash(const Keys& keys, const std::string& body, const RecognitionPacing& pacing) {
  http::Request request;
  request.url = endpoints::volc_asr_flash_url();
  request.headers = base_headers(keys, uuid::v4());
  request.headers.emplace_back("X-Api-Sequence", "-1");
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = body;
  request.timeout_seconds = FLASH_TIMEOUT_SECONDS;
  const auto response = post_with_retry(request, "语音识别", pacing);
  if (response.header("x-api-status-code") != STATUS_OK)
    throw Error(ErrorKind::business, service_error("极速版识别", response, keys.resource_id));
  return response_json(response);
}

// The standard endpoint documents its audio as a link only; accounts that hold it to that refuse
// the bytes we send for a local file, and only the flash endpoint takes them.
bool refuses_audio_bytes(const http::Response& submitted) {
  return submitted.header("x-api-status-code") == "45000001" ||
         text::ascii_lower(submitted.header("x-api-message")).find("url") != std::string::npos;
}

Json recognize_submit(const Keys& keys, const std::string& body, bool carries_bytes,
                      const RecognitionPacing& pacing) {
  const std::string task_id = uuid::v4();
  http::Request submit;
  submit.url = endpoints::volc_asr_submit_url();
  submit.headers = base_headers(keys, task_id);
  submit.headers.emplace_back("X-Api-Sequence", "-1");
  // An empty value keeps the client from declaring a form body: the service wants none.
  submit.headers.emplace_back("Content-Type", "");
  submit.body = body;
  submit.timeout_seconds = SUBMIT_TIMEOUT_SECONDS;
  const auto submitted = post_with_retry(submit, "语音识别提交", pacing);
  if (submitted.header("x-api-status-code") != STATUS_OK) {
    std::string message = service_error("提交任务", submitted, keys.resource_id);
    if (carries_bytes && refuses_audio_bytes(submitted))
      message +=
          "\n标准版接口只收音频链接，不收直接上传的音频文件。请在设置里把 VOLC_ASR_MODE "
          "改为 flash（极速版），并在火山引擎控制台为同一个应用开通「大模型录音文件识别极速版」"
          "（资源 volc.bigasr.auc_turbo；VOLC_ASR_RESOURCE_ID 留空即用它）。";
    throw Error(ErrorKind::business, message);
  }

  http::Request query;
  query.url = endpoints::volc_asr_query_url();
  query.headers = base_headers(keys, task_id);
  query.headers.emplace_back("X-Tt-Logid", submitted.header("x-tt-logid"));
  query.headers.emplace_back("Content-Type", "");
  query.body = "{}";
  query.timeout_seconds = QUERY_TIMEOUT_SECONDS;
  for (int i = 0; i < pacing.max_queries; ++i) {
    std::this_thread::sleep_for(pacing.query_pause);
    const auto answer = post_with_retry(query, "语音识别查询", pacing);
    const std::string code = answer.header("x-api-status-code");
    if (code == STATUS_OK) return response_json(answer);
    if (code == "20000001" || code == "20000002") continue;
    throw Error(ErrorKind::business, fmt::format("AUC 查询任务失败: code={} msg={}", code,
                                                 answer.header("x-api-message")));
  }
  throw Error(ErrorKind::transient, "AUC 查询任务超时（超过 6 分钟未完成）");
}

std::string quoted_head(const Json& response) {
  std::string whole;
  if (response.is_object() && response.contains("result") && response["result"].is_object()) {
    const Json& result = response["result"];
    if (result.contains("text") && result["text"].is_string()) whole = result["text"];
  }
  return "'" + text::cp_cut(whole, 100) + "'";
}

// Runs `once` up to three times; configuration errors and an exhausted budget end at once.
template <typename F>
auto with_recognition_retries(F&& once, std::string_view retry_line, std::string_view label,
                              std::string_view final_prefix, const RecognitionPacing& pacing) {
  std::string last;
  for (int attempt = 1; attempt <= MAX_RECOGNITION_ATTEMPTS; ++attempt) {
    try {
      return once();
    } catch (const production::ProductionRetryBudgetExhausted&) {
      throw;
    } catch (const std::exception& e) {
      last = e.what();
      if (is_non_retryable(last)) throw;
      if (attempt >= MAX_RECOGNITION_ATTEMPTS) break;
      console::print(fmt::format("  {} ({}/{})... 原因: {}", retry_line, attempt,
                                 MAX_RECOGNITION_ATTEMPTS, last));
      production::try_consume_retry(label);
      std::this_thread::sleep_for(pacing.retry_pause);
    }
  }
  throw Error(ErrorKind::business, fmt::format("{}：已重试 {} 次仍未完成：{}", final_prefix,
                                               MAX_RECOGNITION_ATTEMPTS, last));
}

std::string source_of(const std::optional<std::string>& audio_url) {
  return audio_url && !audio_url->empty() ? "url" : "base64";
}

} // namespace

const std::vector<std::string> BRIEF_IMPORT_AUDIO_EXTS = [] {
  std::vector<std::string> out;
  for (const auto& [ext, format] : format_table())
    out.push_back(ext);
  std::sort(out.begin(), out.end());
  return out;
}();

std::string detect_audio_format(const fs::path& audio_path) {
  const std::string ext = text::ascii_lower(audio_path.extension().string());
  for (const auto& [known, format] : format_table())
    if (ext == known) return format;
  throw Error(ErrorKind::invalid,
              fmt::format("不支持的音频格式: {}；当前支持 {}", ext.empty() ? "(无后缀)" : ext,
                          text::join(BRIEF_IMPORT_AUDIO_EXTS, " / ")));
}

std::vector<std::string> cut_subtitle_text(std::string_view text) {
  std::vector<std::string> raw;
  if (text::cp_length(text) <= PIECE_TARGET_CHARS) {
    raw.emplace_back(text);
  } else {
    std::u32string buffer;
    std::vector<std::u32string> pieces;
    for (char32_t c : text::to_u32(text)) {
      buffer += c;
      if ((buffer.size() >= PIECE_TARGET_CHARS && contains_char(BREAK_CHARS, c)) ||
          buffer.size() >= PIECE_HARD_CUT_CHARS) {
        pieces.push_back(std::move(buffer));
        buffer.clear();
      }
    }
    if (!buffer.empty()) {
      if (buffer.size() < PIECE_MIN_TAIL_CHARS && !pieces.empty())
        pieces.back() += buffer;
      else
        pieces.push_back(std::move(buffer));
    }
    for (const auto& piece : pieces)
      raw.push_back(text::from_u32(piece));
  }
  std::vector<std::string> out;
  for (const auto& piece : raw) {
    // White space too: a piece of only blanks would be an empty line in the subtitle file, and
    // its cue would be lost when the file is read.
    std::string trimmed = text::strip(text::strip_chars(piece, PIECE_EDGE_CHARS));
    if (!trimmed.empty()) out.push_back(std::move(trimmed));
  }
  return out;
}

std::vector<Utterance> split_into_subtitle_pieces(const std::vector<Utterance>& utterances) {
  std::vector<Utterance> out;
  for (const auto& u : utterances) {
    const auto pieces = cut_subtitle_text(u.text);
    if (pieces.empty()) continue;
    if (pieces.size() == 1) {
      out.push_back({u.start_ms, u.end_ms, pieces.front()});
      continue;
    }
    const long long span = std::max(u.end_ms - u.start_ms, PIECE_MIN_MS);
    std::size_t total = 0;
    for (const auto& p : pieces)
      total += text::cp_length(p);
    long long cursor = u.start_ms;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      long long end = u.end_ms;
      if (i + 1 < pieces.size()) {
        const auto share = static_cast<long long>(static_cast<double>(span) *
                                                  static_cast<double>(text::cp_length(pieces[i])) /
                                                  static_cast<double>(total));
        end = std::min(cursor + std::max(share, PIECE_MIN_MS), u.end_ms);
      }
      out.push_back({cursor, end, pieces[i]});
      cursor = end;
    }
  }
  return out;
}

std::optional<DialogueContext> build_dialogue_context(const std::vector<std::string>& lines) {
  std::vector<std::string> kept;
  for (const auto& line : lines) {
    std::string trimmed = text::strip(line);
    if (!trimmed.empty()) kept.push_back(std::move(trimmed));
  }
  Json data = Json::array();
  std::size_t chars = 0;
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    const std::size_t length = text::cp_length(*it);
    if (data.size() >= CONTEXT_MAX_LINES || chars + length > CONTEXT_MAX_CHARS) break;
    chars += length;
    data.push_back(Json{{"text", *it}});
  }
  if (data.empty()) return std::nullopt;
  DialogueContext context;
  context.lines = static_cast<int>(data.size());
  context.text = Json{{"context_type", "dialog_ctx"}, {"context_data", data}}.dump(
      -1, ' ', false, Json::error_handler_t::replace);
  return context;
}

std::vector<Utterance> parse_utterances(const Json& response) {
  std::vector<Utterance> out;
  if (!response.is_object() || !response.contains("result") || !response["result"].is_object())
    return out;
  const Json& result = response["result"];
  if (!result.contains("utterances") || !result["utterances"].is_array()) return out;
  // A time outside what a subtitle file can hold counts as missing: converting it, or adding
  // to it below, would overflow.
  auto number = [](const Json& item, const char* key) -> std::optional<long long> {
    if (!item.contains(key) || !item[key].is_number()) return std::nullopt;
    const Json& value = item[key];
    if (value.is_number_unsigned())
      return value.get<std::uint64_t>() <= static_cast<std::uint64_t>(MAX_TIME_MS)
                 ? std::optional<long long>(value.get<long long>())
                 : std::nullopt;
    if (value.is_number_integer()) {
      const long long ms = value.get<long long>();
      return ms >= 0 && ms <= MAX_TIME_MS ? std::optional<long long>(ms) : std::nullopt;
    }
    const double ms = value.get<double>();
    return ms >= 0 && ms <= static_cast<double>(MAX_TIME_MS)
               ? std::optional<long long>(static_cast<long long>(ms))
               : std::nullopt;
  };
  for (const auto& item : result["utterances"]) {
    if (!item.is_object() || !item.contains("text") || !item["text"].is_string()) continue;
    // One sentence is one subtitle line: a line break from the service would end its cue in
    // the subtitle file early, or start a cue of its own there.
    std::string text = text::replace_all(item["text"].get<std::string>(), "\r", " ");
    text = text::strip(text::replace_all(text, "\n", " "));
    if (text.empty()) continue;
    const long long start = number(item, "start_time").value_or(0);
    long long end = number(item, "end_time").value_or(start);
    if (end <= start) end = start + EMPTY_UTTERANCE_MS;
    out.push_back({start, end, std::move(text)});
  }
  return out;
}

Json build_recognition_body(const RecognitionCall& call, const std::string& app_key) {
  Json audio = Json::object();
  if (call.audio_url && !call.audio_url->empty()) {
    audio["format"] = "mp3";
    audio["url"] = *call.audio_url;
  } else if (call.audio_path) {
    audio["format"] = detect_audio_format(*call.audio_path);
    auto bytes = files::read_text(*call.audio_path);
    if (!bytes) throw Error(ErrorKind::not_found, "无法读取音频文件: " + call.audio_path->string());
    audio["data"] = codec::base64_encode(*bytes);
  } else {
    throw Error(ErrorKind::invalid, "必须提供 audio_path 或 audio_url 之一");
  }
  Json request{{"model_name", "bigmodel"},
               {"enable_itn", true},
               {"enable_punc", true},
               {"enable_ddc", true},
               {"show_utterances", true}};
  if (call.brief) request["vad_segment_duration"] = BRIEF_VAD_SEGMENT_MS;
  if (call.context) request["corpus"] = Json{{"context", call.context->text}};
  return Json{{"user", Json{{"uid", app_key.empty() ? "local" : app_key}}},
              {"audio", audio},
              {"request", request}};
}

Json recognize(const RecognitionCall& call, const RecognitionPacing& pacing) {
  const Keys keys = current_keys();
  require_keys(keys);
  const std::string mode = mode_of(keys);
  if (mode != "flash" && mode != "submit")
    throw Error(ErrorKind::invalid, "未知 VOLC_ASR_MODE: " + keys.mode_setting);
  // Non-ASCII escaped: the submit endpoint reads the raw body without a declared charset.
  const Json body = build_recognition_body(call, keys.app_key);
  const std::string wire = body.dump(-1, ' ', true, Json::error_handler_t::replace);
  return mode == "flash" ? recognize_flash(keys, wire, pacing)
                         : recognize_submit(keys, wire, body["audio"].contains("data"), pacing);
}

SrtResult transcribe_to_srt(const fs::path& audio_path, const fs::path& srt_output,
                            const SrtOptions& options) {
  const auto& audio_url = options.audio_url;
  const auto& dialogue_lines = options.dialogue_lines;
  const auto& pacing = options.pacing;
  std::error_code ec;
  if (options.existing == ExistingSrt::reuse && fs::exists(srt_output, ec)) {
    console::print("  字幕文件已存在，跳过识别: " + srt_output.string());
    auto existing = files::read_text(srt_output);
    if (!existing) throw Error(ErrorKind::internal, "无法读取字幕文件: " + srt_output.string());
    return {storage::parse_srt(*existing, storage::BadTimePolicy::raise), srt_output};
  }
  require_keys(current_keys());

  auto once = [&]() -> SrtResult {
    const Keys keys = current_keys();
    std::optional<DialogueContext> context;
    if (dialogue_lines) context = build_dialogue_context(*dialogue_lines);
    console::print(fmt::format("  调用豆包录音文件识别（mode={}, resource={}, source={}）...",
                               mode_of(keys), keys.resource_id, source_of(audio_url)));
    if (context)
      console::print(fmt::format("  注入对话上下文辅助识别：{} 轮 / {} 字符", context->lines,
                                 text::cp_length(context->text)));
    RecognitionCall call;
    if (!audio_path.empty()) call.audio_path = audio_path;
    call.audio_url = audio_url;
    call.context = context;
    const Json response = recognize(call, pacing);
    const auto utterances = parse_utterances(response);
    if (utterances.empty())
      throw Error(ErrorKind::business,
                  "识别结果为空，无法生成字幕。原始返回文本: " + quoted_head(response));
    auto pieces = split_into_subtitle_pieces(utterances);
    files::write_atomic(srt_output, storage::format_srt(pieces));
    console::print(
        fmt::format("  识别完成，共 {} 条字幕 -> {}", pieces.size(), srt_output.string()));
    return {std::move(pieces), srt_output};
  };
  return with_recognition_retries(once, "字幕识别失败，正在重试", "字幕识别", "字幕识别失败",
                                  pacing);
}

std::vector<std::string> split_brief_sentences(std::string_view text) {
  std::vector<std::string> pieces;
  std::u32string current;
  const std::u32string all = text::to_u32(text::strip(text));
  for (std::size_t i = 0; i < all.size(); ++i) {
    current += all[i];
    if (contains_char(SENTENCE_END_CHARS, all[i])) {
      pieces.push_back(text::from_u32(current));
      current.clear();
      while (i + 1 < all.size() && text::is_space(all[i + 1]))
        ++i;
    }
  }
  if (!current.empty()) pieces.push_back(text::from_u32(current));

  std::vector<std::string> out;
  for (const auto& piece : pieces) {
    const std::string trimmed = text::strip(piece);
    if (trimmed.empty()) continue;
    if (text::cp_length(trimmed) <= BRIEF_LONGEST_SENTENCE) {
      out.push_back(trimmed);
      continue;
    }
    std::u32string buffer;
    for (char32_t c : text::to_u32(trimmed)) {
      buffer += c;
      if (buffer.size() >= BRIEF_LONGEST_SENTENCE && contains_char(BREAK_CHARS, c)) {
        out.push_back(text::strip(text::from_u32(buffer)));
        buffer.clear();
      }
    }
    if (!text::is_blank(text::from_u32(buffer))) out.push_back(text::strip(text::from_u32(buffer)));
  }
  return out;
}

namespace {

std::string join_paragraphs(const std::vector<std::vector<std::string>>& paragraphs) {
  std::vector<std::string> blocks;
  for (const auto& p : paragraphs)
    blocks.push_back(text::join(p, "\n"));
  return text::strip(text::join(blocks, "\n\n"));
}

} // namespace

std::string arrange_brief_utterances(const std::vector<Utterance>& utterances) {
  std::vector<std::vector<std::string>> paragraphs;
  std::vector<std::string> current;
  std::optional<long long> previous_end;
  for (const auto& u : utterances) {
    if (previous_end && u.start_ms - *previous_end >= BRIEF_PARAGRAPH_GAP_MS && !current.empty())
      paragraphs.push_back(std::exchange(current, {}));
    for (auto& sentence : split_brief_sentences(u.text)) {
      current.push_back(std::move(sentence));
      if (current.size() >= BRIEF_LINES_PER_PARAGRAPH)
        paragraphs.push_back(std::exchange(current, {}));
    }
    previous_end = u.end_ms;
  }
  if (!current.empty()) paragraphs.push_back(std::move(current));
  return join_paragraphs(paragraphs);
}

std::string arrange_brief_text(std::string_view text) {
  const auto sentences = split_brief_sentences(text);
  if (sentences.empty()) return text::strip(text);
  std::vector<std::vector<std::string>> paragraphs;
  for (std::size_t i = 0; i < sentences.size(); i += BRIEF_LINES_PER_PARAGRAPH)
    paragraphs.emplace_back(
        sentences.begin() + static_cast<std::ptrdiff_t>(i),
        sentences.begin() +
            static_cast<std::ptrdiff_t>(std::min(i + BRIEF_LINES_PER_PARAGRAPH, sentences.size())));
  return join_paragraphs(paragraphs);
}

std::string transcribe_to_text(const fs::path& audio_path,
                               const std::optional<std::string>& audio_url,
                               const RecognitionPacing& pacing) {
  require_keys(current_keys());
  auto once = [&]() -> std::string {
    const Keys keys = current_keys();
    console::print(
        fmt::format("  调用豆包录音文件识别（简报导入, mode={}, resource={}, source={}）...",
                    mode_of(keys), keys.resource_id, source_of(audio_url)));
    RecognitionCall call;
    if (!audio_path.empty()) call.audio_path = audio_path;
    call.audio_url = audio_url;
    call.brief = true;
    const Json response = recognize(call, pacing);
    const auto utterances = parse_utterances(response);
    if (!utterances.empty()) {
      std::string arranged = arrange_brief_utterances(utterances);
      console::print(fmt::format("  简报转写完成，共 {} 条分句 -> {} 字", utterances.size(),
                                 text::cp_length(arranged)));
      return arranged;
    }
    std::string whole;
    if (response.is_object() && response.contains("result") && response["result"].is_object() &&
        response["result"].contains("text") && response["result"]["text"].is_string())
      whole = text::strip(response["result"]["text"].get<std::string>());
    if (whole.empty()) throw Error(ErrorKind::business, "识别结果为空，无法提取文字");
    std::string arranged = arrange_brief_text(whole);
    console::print(
        fmt::format("  简报转写完成（无分句，已按标点排版）-> {} 字", text::cp_length(arranged)));
    return arranged;
  };
  return with_recognition_retries(once, "音频转文字失败，正在重试", "音频转文字", "音频转文字失败",
                                  pacing);
}

} // namespace tellvane::speech
