#pragma once

// The address of every outside service, in one place. Each has a real default and can be
// pointed elsewhere by an environment variable of the same upper-case name (the process
// environment or `.env`), which is how the tests and the offline demo reach the cloud
// simulator on loopback. Values are read at the time of use, so a settings reload applies.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tellvane::endpoints {

// The variables.
inline constexpr std::string_view VOLC_TTS_WS_URL = "VOLC_TTS_WS_URL";
inline constexpr std::string_view VOLC_TTS_SINGLE_WS_URL = "VOLC_TTS_SINGLE_WS_URL";
inline constexpr std::string_view VOLC_ASR_SUBMIT_URL = "VOLC_ASR_SUBMIT_URL";
inline constexpr std::string_view VOLC_ASR_QUERY_URL = "VOLC_ASR_QUERY_URL";
inline constexpr std::string_view VOLC_ASR_FLASH_URL = "VOLC_ASR_FLASH_URL";
inline constexpr std::string_view ARK_BASE_URL = "ARK_BASE_URL";
inline constexpr std::string_view APIYI_BASE_URL = "APIYI_BASE_URL";
inline constexpr std::string_view SSY_BASE_URL = "SSY_BASE_URL";
inline constexpr std::string_view DOUBAO_SEARCH_URL = "DOUBAO_SEARCH_URL";
inline constexpr std::string_view TAVILY_SEARCH_URL = "TAVILY_SEARCH_URL";
inline constexpr std::string_view DUCKDUCKGO_HTML_URL = "DUCKDUCKGO_HTML_URL";
inline constexpr std::string_view TLVN_CLOUD_BASE_URL = "TLVN_CLOUD_BASE_URL";
inline constexpr std::string_view VIDEO_MAKER_UPDATE_MANIFEST_URL =
    "VIDEO_MAKER_UPDATE_MANIFEST_URL";

// The podcast service's fixed application key (`X-Api-App-Key`). The vendor prescribes one
// value for every caller; it is kept overridable so that a change on their side needs no
// new build.
inline constexpr std::string_view VOLC_PODCAST_APP_KEY = "VOLC_PODCAST_APP_KEY";

enum class Scheme {
  websocket, // wss://, or ws:// in an override
  http,      // https://, or http:// in an override
  none,      // not an address
};

struct Endpoint {
  std::string_view name;
  std::string_view default_value;
  Scheme scheme;
  std::string_view service; // what it reaches, for the README table and diagnostics
};

// Every overridable value, in a stable order.
const std::vector<Endpoint>& all();

// The value in force for `name`: the variable, trimmed, when it is set, not empty and (for an
// address) starts with a scheme of its kind; else the default. An override with a wrong scheme
// is ignored, like any other invalid setting. Throws std::out_of_range for an unknown name.
std::string value(std::string_view name);

// Whether the variable currently overrides the default.
bool overridden(std::string_view name);

// Named access for the callers.
std::string volc_tts_ws_url();
std::string volc_tts_single_ws_url();
std::string volc_asr_submit_url();
std::string volc_asr_query_url();
std::string volc_asr_flash_url();
std::string ark_base_url();
std::string apiyi_base_url();
std::string ssy_base_url();
std::string doubao_search_url();
std::string tavily_search_url();
std::string duckduckgo_html_url();
// Without a trailing "/": callers append their paths.
std::string cloud_base_url();
// The configured manifest address when the variable is set (the caller then uses it as is),
// nothing otherwise (the caller adds its parameters to default_update_manifest_url()).
std::optional<std::string> update_manifest_override();
std::string default_update_manifest_url();
std::string podcast_app_key();
// The chat model's base address is an ordinary `.env` setting (DEEPSEEK_BASE_URL), read
// through the configuration like every other setting.
std::string deepseek_base_url();

} // namespace tellvane::endpoints
