#include "storage/endpoints.h"

#include "storage/config.h"
#include "support/environment.h"
#include "support/text.h"

#include <stdexcept>

namespace tellvane::endpoints {

namespace {

constexpr std::string_view kDefaultDeepseekBaseUrl = "https://api.deepseek.com";

bool starts_with_scheme(std::string_view value, Scheme scheme) {
  const std::string lower = text::ascii_lower(value);
  auto has = [&](std::string_view prefix) {
    return lower.rfind(prefix, 0) == 0 && lower.size() > prefix.size();
  };
  switch (scheme) {
  case Scheme::websocket:
    return has("wss://") || has("ws://");
  case Scheme::http:
    return has("https://") || has("http://");
  case Scheme::none:
    return true;
  }
  return false;
}

const Endpoint& find(std::string_view name) {
  for (const auto& endpoint : all())
    if (endpoint.name == name) return endpoint;
  throw std::out_of_range("unknown endpoint variable " + std::string(name));
}

std::optional<std::string> usable_override(const Endpoint& endpoint) {
  auto raw = environment::get(std::string(endpoint.name));
  if (!raw) return std::nullopt;
  std::string stripped = text::strip(*raw);
  if (stripped.empty() || !starts_with_scheme(stripped, endpoint.scheme)) return std::nullopt;
  return stripped;
}

} // namespace

const std::vector<Endpoint>& all() {
  static const std::vector<Endpoint> table = {
      {VOLC_TTS_WS_URL, "wss://openspeech.bytedance.com/api/v3/sami/podcasttts", Scheme::websocket,
       "火山引擎双人播客语音合成（WebSocket）"},
      {VOLC_TTS_SINGLE_WS_URL, "wss://openspeech.bytedance.com/api/v3/tts/unidirectional/stream",
       Scheme::websocket, "火山引擎单向流式语音合成（WebSocket）"},
      {VOLC_ASR_SUBMIT_URL, "https://openspeech.bytedance.com/api/v3/auc/bigmodel/submit",
       Scheme::http, "火山引擎录音文件识别：提交任务"},
      {VOLC_ASR_QUERY_URL, "https://openspeech.bytedance.com/api/v3/auc/bigmodel/query",
       Scheme::http, "火山引擎录音文件识别：查询任务"},
      {VOLC_ASR_FLASH_URL, "https://openspeech.bytedance.com/api/v3/auc/bigmodel/recognize/flash",
       Scheme::http, "火山引擎录音文件识别：极速版"},
      {ARK_BASE_URL, "https://ark.cn-beijing.volces.com/api/v3", Scheme::http,
       "火山方舟图片生成（北京区域）"},
      {APIYI_BASE_URL, "https://api.apiyi.com/v1", Scheme::http, "API易图片生成"},
      {SSY_BASE_URL, "https://router.shengsuanyun.com/api/v1", Scheme::http, "胜算云图片生成"},
      {DOUBAO_SEARCH_URL, "https://open.feedcoopapi.com/search_api/web_search", Scheme::http,
       "豆包联网搜索"},
      {TAVILY_SEARCH_URL, "https://api.tavily.com/search", Scheme::http, "Tavily 搜索"},
      {DUCKDUCKGO_HTML_URL, "https://html.duckduckgo.com/html/", Scheme::http,
       "DuckDuckGo 网页结果页"},
      {TLVN_CLOUD_BASE_URL, "https://cloud.tellvane.com", Scheme::http,
       "Tellvane 云账号与配置同步"},
      {VIDEO_MAKER_UPDATE_MANIFEST_URL, "https://cloud.tellvane.com/api/app/latest", Scheme::http,
       "更新清单"},
      {VOLC_PODCAST_APP_KEY, "aGjiRDfUWi", Scheme::none, "双人播客服务规定的固定 X-Api-App-Key"},
  };
  return table;
}

std::string value(std::string_view name) {
  const Endpoint& endpoint = find(name);
  if (auto own = usable_override(endpoint)) return *own;
  return std::string(endpoint.default_value);
}

bool overridden(std::string_view name) {
  return usable_override(find(name)).has_value();
}

std::string volc_tts_ws_url() {
  return value(VOLC_TTS_WS_URL);
}
std::string volc_tts_single_ws_url() {
  return value(VOLC_TTS_SINGLE_WS_URL);
}
std::string volc_asr_submit_url() {
  return value(VOLC_ASR_SUBMIT_URL);
}
std::string volc_asr_query_url() {
  return value(VOLC_ASR_QUERY_URL);
}
std::string volc_asr_flash_url() {
  return value(VOLC_ASR_FLASH_URL);
}
std::string ark_base_url() {
  return value(ARK_BASE_URL);
}
std::string apiyi_base_url() {
  return value(APIYI_BASE_URL);
}
std::string ssy_base_url() {
  return value(SSY_BASE_URL);
}
std::string doubao_search_url() {
  return value(DOUBAO_SEARCH_URL);
}
std::string tavily_search_url() {
  return value(TAVILY_SEARCH_URL);
}
std::string duckduckgo_html_url() {
  return value(DUCKDUCKGO_HTML_URL);
}

std::string cloud_base_url() {
  std::string base = value(TLVN_CLOUD_BASE_URL);
  while (!base.empty() && base.back() == '/')
    base.pop_back();
  return base;
}

std::optional<std::string> update_manifest_override() {
  return usable_override(find(VIDEO_MAKER_UPDATE_MANIFEST_URL));
}

std::string default_update_manifest_url() {
  return std::string(find(VIDEO_MAKER_UPDATE_MANIFEST_URL).default_value);
}

std::string podcast_app_key() {
  return value(VOLC_PODCAST_APP_KEY);
}

std::string deepseek_base_url() {
  const auto settings = config::settings();
  if (settings && !text::is_blank(settings->DEEPSEEK_BASE_URL))
    return text::strip(settings->DEEPSEEK_BASE_URL);
  return std::string(kDefaultDeepseekBaseUrl);
}

} // namespace tellvane::endpoints
