#pragma once

// The process-wide configuration: locations inside the user home, the settings read from the
// `.env` file, fixed production constants and fonts. Loaded once at process start; the
// workbench re-reads the settings in place with reload_runtime_config().

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tellvane::config {

namespace fs = std::filesystem;

// Fixed for the life of the process.
struct Locations {
  fs::path PROJECT_ROOT;           // the user home
  fs::path ENV_FILE;               // <home>/.env
  fs::path DATA_DIR;               // <home>/data
  fs::path DB_PATH;                // <data>/app.db
  fs::path DEFAULT_PRODUCTS_DIR;   // <home>/产物
  fs::path PRODUCTS_LOCATION_FILE; // <data>/products_location.json
  fs::path PRODUCTS_DIR;           // the products folder in force
  fs::path TEMPLATES_DIR;          // <home>/模板文件
};

// The settings of the `.env` file after parsing. A reload replaces the whole record, so a
// reader holding one sees a consistent set.
struct Settings {
  std::string VOLC_TTS_APP_KEY;
  std::string VOLC_TTS_ACCESS_KEY;
  std::string VOLC_TTS_SPEAKER_1;
  std::string VOLC_TTS_SPEAKER_2;
  bool VOLC_TTS_RANDOM_ORDER = true;
  int VOLC_TTS_ACTION = 0;
  std::string VOLC_ASR_APP_KEY;
  std::string VOLC_ASR_ACCESS_KEY;
  std::string VOLC_ASR_MODE;
  std::string VOLC_ASR_RESOURCE_ID;
  std::string ARK_API_KEY;
  std::string ARK_IMAGE_MODEL;
  bool ARK_IMAGE_WEB_SEARCH_COVER = false;
  bool ARK_IMAGE_WEB_SEARCH_SCENE = false;
  std::string APIYI_API_KEY;
  std::string APIYI_IMAGE_MODEL;
  bool APIYI_IMAGE_REPLACE_ARK = false;
  std::string SSY_API_KEY;
  std::string SSY_IMAGE_QUALITY_COVER;
  std::string SSY_IMAGE_QUALITY_SCENE;
  std::string GPT_IMAGE_CONCURRENCY;
  std::string IMAGE_PROVIDER; // empty: not chosen
  std::string DEEPSEEK_API_KEY;
  std::string DEEPSEEK_BASE_URL;
  std::string DEEPSEEK_MODEL;
  std::string DEEPSEEK_THINKING_TYPE;
  std::string DEEPSEEK_REASONING_EFFORT;
  std::string TAVILY_API_KEY;
  std::string DOUBAO_SEARCH_API_KEY;
  std::string SEARCH_PROVIDER; // empty: not chosen
  std::string TAVILY_TOPIC;
  int TAVILY_MAX_REFERENCES = 20;
  std::string DEFAULT_TEMPLATE;
  std::string DEFAULT_DISCLAIMER;
  double COVER_DURATION = 10.0;
  double BGM_VOLUME = 0.09;
  double PODCAST_VOLUME = 1.3;
  int BATCH_CONCURRENCY = 1;  // productions of one batch running at once
  std::string FONT_PATH;      // the regular font after resolution
  std::string FONT_BOLD_PATH; // the bold font after resolution
};

// The 40 keys, in the order they are read.
extern const std::vector<std::string_view> SETTINGS_KEYS;

// Fixed production values.
inline constexpr std::string_view VOLC_TTS_RESOURCE_ID = "volc.service_type.10050";
inline constexpr std::string_view SSY_IMAGE_MODEL = "openai/gpt-image-2";
inline constexpr int TAVILY_MAX_CONTENT_CHARS = 700000;
inline constexpr int VIDEO_WIDTH = 1920;
inline constexpr int VIDEO_HEIGHT = 1080;
inline constexpr std::string_view IMAGE_SIZE_INTRO_LANDSCAPE = "2560x1440";
inline constexpr std::string_view IMAGE_SIZE_COVER_LANDSCAPE = "2304x1728";
inline constexpr std::string_view IMAGE_SIZE_COVER_PORTRAIT = "1728x2304";

// Loads everything at process start: the user home from VIDEO_MAKER_HOME (else the source
// tree), the channel table, `.env` into the environment (file values win), the products folder
// and the settings. Throws tellvane::Error when no channel exists.
void load();

// Re-reads `.env` (file values win) and recomputes the settings and fonts; the locations and
// the products folder stay as they were.
void reload_runtime_config();

const Locations& locations();
std::shared_ptr<const Settings> settings();

// The provider choices with their compatibility rules.
// The image provider asked for: IMAGE_PROVIDER when it names one, else API易 when the older
// switch APIYI_IMAGE_REPLACE_ARK is on, else Ark.
std::string resolve_image_provider(const Settings& settings);
std::string resolve_image_provider();
// The image provider that draws: the one asked for, or Ark when that one has no key. The one
// rule for the image steps, their batch limits and the driver's parallel plan.
std::string active_image_provider(const Settings& settings);
std::string active_image_provider();
std::string resolve_search_provider();
std::string resolve_tavily_topic(const std::optional<std::string>& override_topic);
bool ark_image_model_supports_web_search(const std::optional<std::string>& model = std::nullopt);

// The products-folder pointer.
std::optional<fs::path> read_products_override_path();
void write_products_override(const std::optional<fs::path>& path);

std::optional<fs::path> resolve_subtitle_font_path();

// The user home as resolved from VIDEO_MAKER_HOME, else the source tree (development runs).
fs::path resolve_project_root();

} // namespace tellvane::config
