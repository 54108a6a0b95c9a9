/*
 * Builds the process-wide configuration. load resolves the home folder and its fixed paths, loads
 * the channel table and the `.env` file into the environment, picks the products folder and parses
 * the environment into a Settings record. The settings sit behind an atomic shared_ptr, so
 * settings() hands each reader a whole snapshot without locking, while reload_runtime_config swaps
 * in a new record and earlier holders keep theirs. The mutex only serialises load and reload
 * against each other. The provider helpers derive their choices from such a snapshot, and the
 * products-folder pointer is a small JSON file under the data folder.
 */
#include "storage/config.h"

#include "storage/dotenv.h"
#include "storage/fonts.h"
#include "storage/setting_rules.h"
#include "storage/templates.h"
#include "support/app_paths.h"
#include "support/environment.h"
#include "support/files.h"
#include "support/json_file.h"
#include "support/text.h"

#include <atomic>
#include <mutex>
#include <sys/stat.h>

namespace tellvane::config {

// Each name matches one environment key that read_settings looks up.
const std::vector<std::string_view> SETTINGS_KEYS = {
    "VOLC_TTS_APP_KEY",
    "VOLC_TTS_ACCESS_KEY",
    "VOLC_TTS_SPEAKER_1",
    "VOLC_TTS_SPEAKER_2",
    "VOLC_TTS_RANDOM_ORDER",
    "VOLC_TTS_ACTION",
    "VOLC_ASR_APP_KEY",
    "VOLC_ASR_ACCESS_KEY",
    "VOLC_ASR_MODE",
    "VOLC_ASR_RESOURCE_ID",
    "ARK_API_KEY",
    "ARK_IMAGE_MODEL",
    "ARK_IMAGE_WEB_SEARCH_COVER",
    "ARK_IMAGE_WEB_SEARCH_SCENE",
    "APIYI_API_KEY",
    "APIYI_IMAGE_MODEL",
    "APIYI_IMAGE_REPLACE_ARK",
    "SSY_API_KEY",
    "SSY_IMAGE_QUALITY_COVER",
    "SSY_IMAGE_QUALITY_SCENE",
    "GPT_IMAGE_CONCURRENCY",
    "IMAGE_PROVIDER",
    "DEEPSEEK_API_KEY",
    "DEEPSEEK_BASE_URL",
    "DEEPSEEK_MODEL",
    "DEEPSEEK_THINKING_TYPE",
    "DEEPSEEK_REASONING_EFFORT",
    "TAVILY_API_KEY",
    "DOUBAO_SEARCH_API_KEY",
    "SEARCH_PROVIDER",
    "TAVILY_TOPIC",
    "TAVILY_MAX_REFERENCES",
    "DEFAULT_TEMPLATE",
    "DEFAULT_DISCLAIMER",
    "COVER_DURATION",
    "BGM_VOLUME",
    "PODCAST_VOLUME",
    "FONT_PATH",
    "FONT_BOLD_PATH",
    "BATCH_CONCURRENCY",
};

namespace {

constexpr std::string_view kDefaultDeepseekBaseUrl = "https://api.deepseek.com";

// Shared by every function here through state(); one instance for the whole process.
struct State {
  std::mutex mutex; // serialises loads; readers take the snapshot without it
  Locations locations;
  // Starts as a default Settings, so settings() has a record before load has run; its strings are
  // then empty and the other fields hold the struct defaults.
  std::atomic<std::shared_ptr<const Settings>> settings{std::make_shared<const Settings>()};
};

State& state() {
  // A function-local static, built once on the first call even when several threads call together.
  static State s;
  return s;
}

// Reads one key from the environment with the parsing rules of settings.
class Reader {
public:
  std::optional<std::string> raw(std::string_view key) const {
    return environment::get(std::string(key));
  }

  // A value raw returns is kept as it is, unstripped, even when empty; only nullopt takes the
  // fallback.
  std::string text(std::string_view key, std::string_view fallback) const {
    auto value = raw(key);
    return value ? *value : std::string(fallback);
  }
  // Unlike text, a blank value counts as missing: "  " strips to empty and yields the fallback.
  // read_settings uses this so the recognition keys default to the speech keys.
  std::string text_with_fallback(std::string_view key, const std::string& fallback) const {
    auto value = raw(key);
    std::string stripped = value ? text::strip(*value) : std::string();
    return stripped.empty() ? fallback : stripped;
  }
  // A value parse_yes_no rejects also yields the fallback, so a misspelt value keeps the default
  // instead of turning the switch off.
  bool yes_no(std::string_view key, bool fallback) const {
    auto value = raw(key);
    return value ? setting_rules::parse_yes_no(*value).value_or(fallback) : fallback;
  }
  // Only exact members of `allowed` pass. Example: VOLC_TTS_ACTION=2 with allowed {0, 3, 4} parses
  // to 2, matches nothing and gives the fallback 0.
  int integer_one_of(std::string_view key, int fallback, std::initializer_list<int> allowed) const {
    auto value = raw(key);
    if (!value) return fallback;
    auto parsed = setting_rules::parse_integer(*value);
    if (!parsed) return fallback;
    for (int a : allowed)
      if (*parsed == a) return a;
    return fallback;
  }
  // parse_one_of decides the match, with lower_case passed through; anything it rejects gives the
  // fallback, which need not be in `allowed` (IMAGE_PROVIDER falls back to empty).
  std::string one_of(std::string_view key, std::string_view fallback,
                     std::initializer_list<std::string_view> allowed, bool lower_case) const {
    auto value = raw(key);
    if (!value) return std::string(fallback);
    return setting_rules::parse_one_of(*value, allowed, lower_case).value_or(std::string(fallback));
  }
  // Any number parse_number accepts is kept; no range is checked here.
  double number(std::string_view key, double fallback) const {
    auto value = raw(key);
    return value ? setting_rules::parse_number(*value).value_or(fallback) : fallback;
  }
};

// Builds a full Settings from the current environment, so load and reload must put `.env` into the
// environment first. The order of reads matters where one setting depends on another: the
// recognition keys come after the speech keys they fall back to, and the disclaimer after the
// default template whose channel supplies its default.
Settings read_settings() {
  const Reader env;
  Settings s;
  s.VOLC_TTS_APP_KEY = env.text("VOLC_TTS_APP_KEY", "");
  s.VOLC_TTS_ACCESS_KEY = env.text("VOLC_TTS_ACCESS_KEY", "");
  s.VOLC_TTS_SPEAKER_1 = env.text("VOLC_TTS_SPEAKER_1", "zh_male_dayixiansheng_v2_saturn_bigtts");
  s.VOLC_TTS_SPEAKER_2 = env.text("VOLC_TTS_SPEAKER_2", "zh_female_mizaitongxue_v2_saturn_bigtts");
  s.VOLC_TTS_RANDOM_ORDER = env.yes_no("VOLC_TTS_RANDOM_ORDER", true);
  s.VOLC_TTS_ACTION = env.integer_one_of("VOLC_TTS_ACTION", 0, {0, 3, 4});
  // Example: VOLC_TTS_APP_KEY=k1 with VOLC_ASR_APP_KEY unset or blank gives VOLC_ASR_APP_KEY k1.
  s.VOLC_ASR_APP_KEY = env.text_with_fallback("VOLC_ASR_APP_KEY", s.VOLC_TTS_APP_KEY);
  s.VOLC_ASR_ACCESS_KEY = env.text_with_fallback("VOLC_ASR_ACCESS_KEY", s.VOLC_TTS_ACCESS_KEY);
  s.VOLC_ASR_MODE = env.text("VOLC_ASR_MODE", "submit");
  // Empty: the recognition chooses the resource its mode works with.
  s.VOLC_ASR_RESOURCE_ID = env.text("VOLC_ASR_RESOURCE_ID", "");
  s.ARK_API_KEY = env.text("ARK_API_KEY", "");
  s.ARK_IMAGE_MODEL = env.text("ARK_IMAGE_MODEL", "doubao-seedream-5-0-260128");
  s.ARK_IMAGE_WEB_SEARCH_COVER = env.yes_no("ARK_IMAGE_WEB_SEARCH_COVER", false);
  s.ARK_IMAGE_WEB_SEARCH_SCENE = env.yes_no("ARK_IMAGE_WEB_SEARCH_SCENE", false);
  s.APIYI_API_KEY = env.text("APIYI_API_KEY", "");
  s.APIYI_IMAGE_MODEL = env.one_of("APIYI_IMAGE_MODEL", "gpt-image-2-all",
                                   {"gpt-image-2", "gpt-image-2-vip", "gpt-image-2-all"}, false);
  s.APIYI_IMAGE_REPLACE_ARK = env.yes_no("APIYI_IMAGE_REPLACE_ARK", false);
  s.SSY_API_KEY = env.text("SSY_API_KEY", "");
  s.SSY_IMAGE_QUALITY_COVER = env.one_of("SSY_IMAGE_QUALITY_COVER", "low", {"low", "medium"}, true);
  s.SSY_IMAGE_QUALITY_SCENE = env.one_of("SSY_IMAGE_QUALITY_SCENE", "low", {"low", "medium"}, true);
  s.GPT_IMAGE_CONCURRENCY = env.one_of("GPT_IMAGE_CONCURRENCY", "5", {"1", "3", "5", "all"}, true);
  s.IMAGE_PROVIDER = env.one_of("IMAGE_PROVIDER", "", {"ark", "apiyi", "shengsuanyun"}, true);
  s.DEEPSEEK_API_KEY = env.text("DEEPSEEK_API_KEY", "");
  s.DEEPSEEK_BASE_URL = env.text("DEEPSEEK_BASE_URL", kDefaultDeepseekBaseUrl);
  s.DEEPSEEK_MODEL = env.text("DEEPSEEK_MODEL", "deepseek-v4-flash");
  s.DEEPSEEK_THINKING_TYPE = env.text("DEEPSEEK_THINKING_TYPE", "enabled");
  s.DEEPSEEK_REASONING_EFFORT = env.text("DEEPSEEK_REASONING_EFFORT", "high");
  s.TAVILY_API_KEY = env.text("TAVILY_API_KEY", "");
  s.DOUBAO_SEARCH_API_KEY = env.text("DOUBAO_SEARCH_API_KEY", "");
  s.SEARCH_PROVIDER = env.one_of("SEARCH_PROVIDER", "", {"doubao", "tavily"}, true);
  s.TAVILY_TOPIC = env.one_of("TAVILY_TOPIC", "general", {"general", "news", "finance"}, true);
  s.TAVILY_MAX_REFERENCES = env.integer_one_of("TAVILY_MAX_REFERENCES", 20, {10, 20, 40, 60, 80});
  s.DEFAULT_TEMPLATE = env.text("DEFAULT_TEMPLATE", "青简人物志");
  // The default channel is looked up even when the disclaimer is set, so that a process
  // without any channel stops here with the channel table's own message.
  const auto default_channel = templates::get_template(s.DEFAULT_TEMPLATE);
  // The channel's default_disclaimer is only the fallback; any DEFAULT_DISCLAIMER value raw
  // returns, even an empty one, replaces it.
  s.DEFAULT_DISCLAIMER = env.text("DEFAULT_DISCLAIMER", default_channel.default_disclaimer);
  s.COVER_DURATION = env.number("COVER_DURATION", 10.0);
  s.BGM_VOLUME = env.number("BGM_VOLUME", 0.09);
  s.PODCAST_VOLUME = env.number("PODCAST_VOLUME", 1.3);
  // A value outside 1 to 4, or one that does not parse, gives 1: one production of a batch at a
  // time.
  s.BATCH_CONCURRENCY = env.integer_one_of("BATCH_CONCURRENCY", 1, {1, 2, 3, 4});

  // Fonts are settled last; the existence check treats a filesystem error as "not a file" instead
  // of throwing.
  const auto candidates = fonts::all_candidates();
  auto exists = [](const std::string& p) {
    std::error_code ec;
    return std::filesystem::is_regular_file(p, ec);
  };
  // Both configured paths go to fonts::resolve, and what it picks, not what was configured, is
  // stored, so FONT_PATH and FONT_BOLD_PATH hold resolved paths.
  const auto font =
      fonts::resolve(env.text("FONT_PATH", ""), env.text("FONT_BOLD_PATH", ""), candidates, exists);
  s.FONT_PATH = font.regular;
  s.FONT_BOLD_PATH = font.bold;
  return s;
}

// Returns p unchanged when it cannot be made absolute; otherwise normalised, e.g. /home/u/./a/../b
// becomes /home/u/b.
fs::path absolute_no_throw(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  return ec ? p : abs.lexically_normal();
}

// Takes the pointer's folder when it exists or its parent does, so a folder that can still be
// created counts; otherwise, or on a filesystem error, the default. Example: pointer /mnt/x/out
// with /mnt/x missing gives DEFAULT_PRODUCTS_DIR.
fs::path choose_products_dir(const Locations& loc) {
  auto pointer = read_products_override_path();
  if (!pointer) return loc.DEFAULT_PRODUCTS_DIR;
  std::error_code ec;
  const fs::path target = absolute_no_throw(*pointer);
  const bool usable = fs::exists(target, ec) || fs::exists(target.parent_path(), ec);
  return (usable && !ec) ? target : loc.DEFAULT_PRODUCTS_DIR;
}

} // namespace

// An unset or empty VIDEO_MAKER_HOME means the source tree. The folder is created when missing; a
// failure to create it is ignored and the path still returned.
fs::path resolve_project_root() {
  auto home = environment::get("VIDEO_MAKER_HOME");
  fs::path root = (home && !home->empty()) ? files::expand_user(*home) : app_paths::source_root();
  root = absolute_no_throw(root);
  std::error_code ec;
  fs::create_directories(root, ec);
  return root;
}

// The order of steps matters: the locations are stored first because choose_products_dir reads the
// pointer file through locations(); the channel table loads before read_settings, which looks up
// the default channel; and `.env` enters the environment before the settings are parsed.
void load() {
  auto& st = state();
  std::lock_guard lock(st.mutex);
  Locations loc;
  loc.PROJECT_ROOT = resolve_project_root();
  loc.ENV_FILE = loc.PROJECT_ROOT / ".env";
  loc.DATA_DIR = loc.PROJECT_ROOT / "data";
  loc.DB_PATH = loc.DATA_DIR / "app.db";
  loc.DEFAULT_PRODUCTS_DIR = loc.PROJECT_ROOT / "产物";
  loc.PRODUCTS_LOCATION_FILE = loc.DATA_DIR / "products_location.json";
  loc.TEMPLATES_DIR = loc.PROJECT_ROOT / "模板文件";
  // Stored before the products folder is chosen, so PRODUCTS_DIR is empty until two lines below.
  st.locations = loc;

  templates::load_templates(loc.TEMPLATES_DIR);
  dotenv::load_into_environment(loc.ENV_FILE);
  st.locations.PRODUCTS_DIR = choose_products_dir(st.locations);
  // The new record replaces the old only after read_settings returns, so if it throws (no channel)
  // the previous settings stay in force.
  st.settings.store(std::make_shared<const Settings>(read_settings()));
}

// Uses the ENV_FILE that load found, so it relies on load having run. The locations, including
// PRODUCTS_DIR, are not touched.
void reload_runtime_config() {
  auto& st = state();
  std::lock_guard lock(st.mutex);
  dotenv::load_into_environment(st.locations.ENV_FILE);
  st.settings.store(std::make_shared<const Settings>(read_settings()));
}

// Returned without taking the mutex; its fields are written by load.
const Locations& locations() {
  return state().locations;
}

// An atomic load: the caller shares ownership of one whole record that a later reload does not
// change.
std::shared_ptr<const Settings> settings() {
  return state().settings.load();
}

// Only the three known names are taken; anything else, empty included, falls to the older switch.
// Example: " ARK " strips and lowers to "ark"; "foo" with APIYI_IMAGE_REPLACE_ARK off gives "ark".
std::string resolve_image_provider(const Settings& settings) {
  // Settings loaded from the file are already normalised; ones built in code may not be.
  const std::string requested = text::ascii_lower(text::strip(settings.IMAGE_PROVIDER));
  if (requested == "ark" || requested == "apiyi" || requested == "shengsuanyun") return requested;
  return settings.APIYI_IMAGE_REPLACE_ARK ? "apiyi" : "ark";
}

std::string resolve_image_provider() {
  return resolve_image_provider(*settings());
}

// A chosen provider whose key is blank falls back to "ark"; "ark" itself is returned even when
// ARK_API_KEY is blank.
std::string active_image_provider(const Settings& settings) {
  const std::string provider = resolve_image_provider(settings);
  if (provider == "apiyi" && text::is_blank(settings.APIYI_API_KEY)) return "ark";
  if (provider == "shengsuanyun" && text::is_blank(settings.SSY_API_KEY)) return "ark";
  return provider;
}

std::string active_image_provider() {
  return active_image_provider(*settings());
}

// A SEARCH_PROVIDER set in the settings wins; read_settings leaves it empty or one of its two
// names. Otherwise a non-blank TAVILY_API_KEY picks "tavily", else "doubao".
std::string resolve_search_provider() {
  auto s = settings();
  if (!s->SEARCH_PROVIDER.empty()) return s->SEARCH_PROVIDER;
  return text::is_blank(s->TAVILY_API_KEY) ? "doubao" : "tavily";
}

// An override that parse_one_of accepts wins; an unknown one, like "sports", is ignored and the
// configured topic used.
std::string resolve_tavily_topic(const std::optional<std::string>& override_topic) {
  if (override_topic) {
    auto own = setting_rules::parse_one_of(*override_topic, {"news", "finance", "general"}, true);
    if (own) return *own;
  }
  return settings()->TAVILY_TOPIC;
}

// The name is matched after lower-casing and turning dots into dashes: any name containing "lite"
// passes, as do the two exact names. Example: "Doubao-Seedream-5.0-260128" becomes
// "doubao-seedream-5-0-260128" and passes; a blank name fails.
bool ark_image_model_supports_web_search(const std::optional<std::string>& model) {
  std::string name = text::strip(model ? *model : settings()->ARK_IMAGE_MODEL);
  if (name.empty()) return false;
  name = text::replace_all(text::ascii_lower(name), ".", "-");
  return name.find("lite") != std::string::npos || name == "doubao-seedream-5-0-260128" ||
         name == "doubao-seedream-5-0-lite-260128";
}

// Each failure, from a missing file to a non-object, a missing or non-string "path" or a blank
// one, gives nullopt, which choose_products_dir turns into the default folder.
std::optional<fs::path> read_products_override_path() {
  const fs::path file = locations().PRODUCTS_LOCATION_FILE;
  std::error_code ec;
  if (file.empty() || !fs::is_regular_file(file, ec)) return std::nullopt;
  auto value = json_file::read(file);
  if (!value || !value->is_object()) return std::nullopt;
  auto it = value->find("path");
  if (it == value->end() || !it->is_string()) return std::nullopt;
  std::string path = text::strip(it->get<std::string>());
  if (path.empty()) return std::nullopt;
  return files::expand_user(path);
}

// Choosing none or the default folder removes the pointer file instead of writing it, so the
// default is never stored as an override; a path that is the default after normalising, or by
// fs::equivalent, counts as the default. Otherwise the path is written absolute. Errors from
// creating DATA_DIR or removing the file are ignored. PRODUCTS_DIR in the locations is not changed
// here; only load reads the pointer.
void write_products_override(const std::optional<fs::path>& path) {
  const auto& loc = locations();
  std::error_code ec;
  fs::create_directories(loc.DATA_DIR, ec);
  const bool clear = !path || path->empty() ||
                     absolute_no_throw(*path) == absolute_no_throw(loc.DEFAULT_PRODUCTS_DIR) ||
                     fs::equivalent(*path, loc.DEFAULT_PRODUCTS_DIR, ec);
  if (clear) {
    fs::remove(loc.PRODUCTS_LOCATION_FILE, ec);
    return;
  }
  Json pointer = Json::object();
  pointer["path"] = absolute_no_throw(*path).string();
  json_file::write(loc.PRODUCTS_LOCATION_FILE, pointer);
}

// Lets fonts::subtitle_font choose among the resolved regular and bold fonts and the candidates;
// nothing when it finds no usable file.
std::optional<fs::path> resolve_subtitle_font_path() {
  auto s = settings();
  auto exists = [](const std::string& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
  };
  auto font =
      fonts::subtitle_font({s->FONT_PATH, s->FONT_BOLD_PATH}, fonts::all_candidates(), exists);
  if (!font) return std::nullopt;
  return fs::path(*font);
}

} // namespace tellvane::config
