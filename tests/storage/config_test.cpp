/*
 * Tests loading configuration from a temporary user home, value parsing rules, provider choices,
 * the products-folder pointer file and font selection. The ConfigHome fixture removes every
 * SETTINGS_KEYS entry from the process environment. It then writes one channel and a .env file,
 * points VIDEO_MAKER_HOME at the folder and calls load; afterwards locations(), settings() and the
 * resolve_* functions read that loaded state. TearDown clears the keys again so no test inherits
 * another's values. Font tests pass an existence predicate instead of touching the disk, except
 * shipped_fonts, which scans real files.
 */
#include "common/temp_dir.h"
#include "storage/config.h"
#include "storage/fonts.h"
#include "storage/setting_rules.h"
#include "support/environment.h"
#include "support/json.h"

#include <functional>
#include <gtest/gtest.h>
#include <set>

namespace tellvane::config {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A user home with one channel and the given .env text, loaded as this process's configuration.
class ConfigHome : public ::testing::Test {
protected:
  // Clearing first keeps values from earlier cases or from the real environment out of this load.
  // The channel's default_disclaimer is what DEFAULT_DISCLAIMER falls back to when .env leaves it
  // unset.
  void load_with(const std::string& env_text) {
    for (auto key : SETTINGS_KEYS)
      environment::unset(std::string(key));
    testing::make_channel(home_ / "模板文件", "频道甲",
                          R"({"release_tags": "#t", "default_disclaimer": "频道声明"})");
    testing::write_file(home_ / ".env", env_text);
    environment::set("VIDEO_MAKER_HOME", home_.path().string());
    load();
  }
  void TearDown() override {
    for (auto key : SETTINGS_KEYS)
      environment::unset(std::string(key));
  }
  TempDir home_;
};

TEST_F(ConfigHome, LocationsDeriveFromTheUserHome) {
  load_with("");
  const auto& loc = locations();
  EXPECT_EQ(loc.PROJECT_ROOT, home_.path());
  EXPECT_EQ(loc.DB_PATH, home_.path() / "data" / "app.db");
  EXPECT_EQ(loc.PRODUCTS_DIR, home_.path() / "产物");
  // Guards the key count. Adding or removing a setting must update this number, and the fixture
  // clears only the listed keys.
  EXPECT_EQ(SETTINGS_KEYS.size(), 40u);
}

// One setting case: the .env text, an accessor that renders the field as a string, and the
// expected string.
struct SettingCase {
  const char* env;
  std::function<std::string(const Settings&)> read;
  const char* expected;
};

std::string str(bool b) {
  return b ? "true" : "false";
}

TEST_F(ConfigHome, LenientParsingFallsBackToDefaults) {
  // An empty VOLC_ASR_APP_KEY falls back to VOLC_TTS_APP_KEY, and values are trimmed.
  // DEEPSEEK_MODEL set empty stays empty, but unset it takes its default. VOLC_TTS_ACTION=1
  // becomes 0 while 4 is kept, and TAVILY_MAX_REFERENCES=30 becomes 20 while 80 is kept. Choices
  // are lowercased, and unknown ones fall back: a concurrency of 2 becomes 5, an unknown topic
  // becomes general, an unknown IMAGE_PROVIDER becomes empty. Booleans take 是 or OFF, and an
  // unreadable one gives true. Non-finite or unparsable numbers take defaults such as 0.09 and 10.
  const SettingCase cases[] = {
      {"VOLC_TTS_APP_KEY=tts\nVOLC_ASR_APP_KEY=\n", [](auto& s) { return s.VOLC_ASR_APP_KEY; },
       "tts"},
      {"VOLC_TTS_APP_KEY=tts\nVOLC_ASR_APP_KEY=  asr \n",
       [](auto& s) { return s.VOLC_ASR_APP_KEY; }, "asr"},
      {"DEEPSEEK_MODEL=\n", [](auto& s) { return s.DEEPSEEK_MODEL; }, ""},
      {"", [](auto& s) { return s.DEEPSEEK_MODEL; }, "deepseek-v4-flash"},
      {"VOLC_TTS_ACTION=1\n", [](auto& s) { return std::to_string(s.VOLC_TTS_ACTION); }, "0"},
      {"VOLC_TTS_ACTION= 4 \n", [](auto& s) { return std::to_string(s.VOLC_TTS_ACTION); }, "4"},
      {"TAVILY_MAX_REFERENCES=30\n",
       [](auto& s) { return std::to_string(s.TAVILY_MAX_REFERENCES); }, "20"},
      {"TAVILY_MAX_REFERENCES=80\n",
       [](auto& s) { return std::to_string(s.TAVILY_MAX_REFERENCES); }, "80"},
      {"GPT_IMAGE_CONCURRENCY=ALL\n", [](auto& s) { return s.GPT_IMAGE_CONCURRENCY; }, "all"},
      {"GPT_IMAGE_CONCURRENCY=2\n", [](auto& s) { return s.GPT_IMAGE_CONCURRENCY; }, "5"},
      {"APIYI_IMAGE_MODEL=GPT-IMAGE-2\n", [](auto& s) { return s.APIYI_IMAGE_MODEL; },
       "gpt-image-2-all"},
      {"APIYI_IMAGE_MODEL= gpt-image-2-vip \n", [](auto& s) { return s.APIYI_IMAGE_MODEL; },
       "gpt-image-2-vip"},
      {"VOLC_TTS_RANDOM_ORDER=是\n", [](auto& s) { return str(s.VOLC_TTS_RANDOM_ORDER); }, "true"},
      {"VOLC_TTS_RANDOM_ORDER=OFF\n", [](auto& s) { return str(s.VOLC_TTS_RANDOM_ORDER); },
       "false"},
      {"VOLC_TTS_RANDOM_ORDER=maybe\n", [](auto& s) { return str(s.VOLC_TTS_RANDOM_ORDER); },
       "true"},
      {"BGM_VOLUME=abc\n", [](auto& s) { return std::to_string(s.BGM_VOLUME); }, "0.090000"},
      {"BGM_VOLUME=nan\n", [](auto& s) { return std::to_string(s.BGM_VOLUME); }, "0.090000"},
      {"COVER_DURATION=1e999\n", [](auto& s) { return std::to_string(s.COVER_DURATION); },
       "10.000000"},
      {"COVER_DURATION=\n", [](auto& s) { return std::to_string(s.COVER_DURATION); }, "10.000000"},
      {"COVER_DURATION= 6.5 \n", [](auto& s) { return std::to_string(s.COVER_DURATION); },
       "6.500000"},
      {"SSY_IMAGE_QUALITY_COVER=Medium\n", [](auto& s) { return s.SSY_IMAGE_QUALITY_COVER; },
       "medium"},
      {"TAVILY_TOPIC=sports\n", [](auto& s) { return s.TAVILY_TOPIC; }, "general"},
      {"IMAGE_PROVIDER=Ark\n", [](auto& s) { return s.IMAGE_PROVIDER; }, "ark"},
      {"IMAGE_PROVIDER=midjourney\n", [](auto& s) { return s.IMAGE_PROVIDER; }, ""},
      {"", [](auto& s) { return s.DEFAULT_DISCLAIMER; }, "频道声明"},
      {"DEFAULT_DISCLAIMER=\n", [](auto& s) { return s.DEFAULT_DISCLAIMER; }, ""},
      {"export ARK_API_KEY='sk x' # note\n", [](auto& s) { return s.ARK_API_KEY; }, "sk x"},
      {"ARK_API_KEY=\"a\\\"b\"\n", [](auto& s) { return s.ARK_API_KEY; }, "a\"b"},
      {"ARK_API_KEY=abc # comment\n", [](auto& s) { return s.ARK_API_KEY; }, "abc"},
  };
  // Each case reloads the whole home. The last rows show the .env reader: an export prefix, single
  // or double quotes with backslash escapes, and trailing # comments are all removed from values.
  for (const auto& c : cases) {
    load_with(c.env);
    EXPECT_EQ(c.read(*settings()), c.expected) << "env: " << c.env;
  }
}

// parse_number trims spaces and accepts decimal and exponent forms; an underflow such as 1e-999
// gives 0. Overflow, NaN, infinity in any spelling, hex, trailing text and empty input give
// nullopt.
TEST(SettingRules, NumbersAreFiniteAndWrittenInFull) {
  const std::pair<const char*, std::optional<double>> cases[] = {
      {" 6.5 ", 6.5},          {"-0.25", -0.25},
      {"1e3", 1000.0},         {"1e-999", 0.0},
      {"nan", std::nullopt},   {"NaN", std::nullopt},
      {"inf", std::nullopt},   {"-Infinity", std::nullopt},
      {"1e999", std::nullopt}, {"-1e999", std::nullopt},
      {"0x10", std::nullopt},  {"1.5x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [raw, expected] : cases)
    EXPECT_EQ(setting_rules::parse_number(raw), expected) << raw;
}

// The image provider defaults to ark and moves to apiyi when APIYI_IMAGE_REPLACE_ARK is set,
// unless IMAGE_PROVIDER names one, matched in any case. Search moves to tavily when a Tavily key
// exists, but a key of only whitespace, including U+3000, counts as absent, and an explicit
// SEARCH_PROVIDER wins.
TEST_F(ConfigHome, ProviderChoicesFollowTheCompatibilityRules) {
  struct Case {
    const char* env;
    const char* image;
    const char* search;
  } cases[] = {
      {"", "ark", "doubao"},
      {"APIYI_IMAGE_REPLACE_ARK=true\n", "apiyi", "doubao"},
      {"APIYI_IMAGE_REPLACE_ARK=true\nIMAGE_PROVIDER=Ark\n", "ark", "doubao"},
      {"IMAGE_PROVIDER=SHENGSUANYUN\n", "shengsuanyun", "doubao"},
      {"TAVILY_API_KEY=tv-1\n", "ark", "tavily"},
      {"TAVILY_API_KEY=\u3000 \n", "ark", "doubao"},
      {"TAVILY_API_KEY=tv-1\nSEARCH_PROVIDER=Doubao\n", "ark", "doubao"},
  };
  for (const auto& c : cases) {
    load_with(c.env);
    EXPECT_EQ(resolve_image_provider(), c.image) << c.env;
    EXPECT_EQ(resolve_search_provider(), c.search) << c.env;
  }
}

// The argument is trimmed and lowercased and wins only when it is a valid category; otherwise, and
// when absent, the configured TAVILY_TOPIC applies.
TEST_F(ConfigHome, TopicSearchCategoryWinsOnlyWhenValid) {
  load_with("TAVILY_TOPIC=finance\n");
  EXPECT_EQ(resolve_tavily_topic(std::string(" NEWS ")), "news");
  EXPECT_EQ(resolve_tavily_topic(std::string("sports")), "finance");
  EXPECT_EQ(resolve_tavily_topic(std::nullopt), "finance");
}

// nullopt checks the configured model, a 4-5 one here, so false. Names match in any case, the
// version may be written 5.0 or 5-0, and a blank name gives false.
TEST_F(ConfigHome, ArkWebSearchSupportByModelName) {
  load_with("ARK_IMAGE_MODEL=doubao-seedream-4-5-251128\n");
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, false},
      {"Doubao-Seedream-5.0-LITE-x", true},
      {"doubao-seedream-5.0-260128", true},
      {"doubao-seedream-5-0-lite-260128", true},
      {"doubao-seedream-4-5-251128", false},
      {"  ", false},
  };
  for (const auto& [model, expected] : cases)
    EXPECT_EQ(ark_image_model_supports_web_search(model), expected)
        << model.value_or("<configured>");
}

// Reloading rereads .env, but a key deleted from the file keeps its last value instead of
// reverting to its default.
TEST_F(ConfigHome, ReloadRereadsTheFileAndKeepsRemovedKeys) {
  load_with("ARK_API_KEY=first\nDEEPSEEK_MODEL=m1\n");
  testing::write_file(home_ / ".env", "DEEPSEEK_MODEL=m2\n");
  reload_runtime_config();
  EXPECT_EQ(settings()->DEEPSEEK_MODEL, "m2");
  EXPECT_EQ(settings()->ARK_API_KEY, "first");
}

// The pointer file redirects the products folder only when its path is a non-blank string whose
// parent exists. A missing drive, blank or non-string path, or damaged JSON leaves the default
// folder.
TEST_F(ConfigHome, ProductsPointerIsUsedOnlyWhenReachable) {
  load_with("");
  struct Case {
    std::string pointer;
    fs::path expected;
  } cases[] = {
      {Json{{"path", (home_ / "elsewhere").string()}}.dump(), home_ / "elsewhere"}, // parent exists
      {R"({"path": "/no-such-drive/x/产物"})", home_ / "产物"},
      {R"({"path": "  "})", home_ / "产物"},
      {R"({"path": 5})", home_ / "产物"},
      {"{damaged", home_ / "产物"},
  };
  for (const auto& c : cases) {
    testing::write_file(home_ / "data/products_location.json", c.pointer);
    // The pointer is read during load, so it is written first.
    load_with("");
    EXPECT_EQ(locations().PRODUCTS_DIR, c.expected) << c.pointer;
  }
}

// write_products_override takes effect for read_products_override_path at once, but PRODUCTS_DIR
// only after the next load. Writing the default folder removes the file instead of storing it.
TEST_F(ConfigHome, WritingThePointerWithTheDefaultFolderDeletesIt) {
  load_with("");
  write_products_override(home_ / "moved");
  EXPECT_EQ(read_products_override_path(), home_ / "moved");
  EXPECT_EQ(locations().PRODUCTS_DIR, home_ / "产物") << "a new pointer waits for the next start";
  write_products_override(home_ / "产物");
  EXPECT_FALSE(fs::exists(home_ / "data/products_location.json"));
  EXPECT_FALSE(read_products_override_path());
}

// With no channel folder in the home, load throws, and its message contains that text.
TEST(ConfigNoChannel, EmptyChannelTableStopsLoading) {
  TempDir home;
  environment::set("VIDEO_MAKER_HOME", home.path().string());
  try {
    load();
    FAIL() << "expected the empty channel table to stop loading";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("模板表为空："), std::string::npos);
  }
}

} // namespace
} // namespace tellvane::config

namespace tellvane::fonts {
namespace {

// A configured font is used only if it exists; otherwise the first existing Windows candidate is
// used, for bold as well when only one exists. A configured regular font with no bold serves as
// both.
TEST(Fonts, ConfiguredFontsWinOnlyWhenTheyExist) {
  const auto windows = platform_candidates(Platform::windows, "C:\\Windows");
  struct Case {
    std::string font_path, bold_path;
    std::set<std::string> existing;
    std::string regular, bold;
  } cases[] = {
      // a missing configured font is ignored: the platform default takes over
      {"D:\\missing.ttf",
       "",
       {"C:\\Windows\\Fonts\\msyh.ttc", "C:\\Windows\\Fonts\\msyhbd.ttc"},
       "C:\\Windows\\Fonts\\msyh.ttc",
       "C:\\Windows\\Fonts\\msyhbd.ttc"},
      // the configured regular font doubles as bold when no bold exists
      {"D:\\mine.ttf", "", {"D:\\mine.ttf"}, "D:\\mine.ttf", "D:\\mine.ttf"},
      // nothing exists: the defaults are named anyway
      {"", "", {}, "C:\\Windows\\Fonts\\msyh.ttc", "C:\\Windows\\Fonts\\msyhbd.ttc"},
      // only a late candidate exists
      {"",
       "",
       {"C:\\Windows\\Fonts\\simhei.ttf"},
       "C:\\Windows\\Fonts\\simhei.ttf",
       "C:\\Windows\\Fonts\\simhei.ttf"},
  };
  for (const auto& c : cases) {
    // The set stands in for the filesystem, so only listed paths exist.
    auto exists = [&](const std::string& p) { return c.existing.count(p) > 0; };
    auto choice = resolve(c.font_path, c.bold_path, windows, exists);
    EXPECT_EQ(choice.regular, c.regular);
    EXPECT_EQ(choice.bold, c.bold);
  }
}

// The bold font is chosen when it exists. When nothing exists the result is nullopt, so callers
// must handle having no subtitle font.
TEST(Fonts, SubtitleFontPrefersBoldAndMayBeAbsent) {
  const std::vector<std::string> candidates{"/a.ttc", "/b.ttc"};
  FontChoice choice{"/a.ttc", "/b.ttc"};
  EXPECT_EQ(subtitle_font(choice, candidates,
                          [](const std::string& p) { return p == "/b.ttc" || p == "/a.ttc"; }),
            "/b.ttc");
  EXPECT_EQ(subtitle_font(choice, candidates, [](const std::string&) { return false; }),
            std::nullopt);
}

// A missing folder is skipped and non-font files are left out. Extensions match in any case
// (a.OTF), and names are sorted within each folder, giving a, b, c.
TEST(Fonts, ShippedFontsAreSortedPerFolderAndFiltered) {
  testing::TempDir dir;
  for (const char* name : {"b.ttf", "a.OTF", "notes.txt", "c.ttc"})
    testing::write_file(dir / ("fonts/" + std::string(name)), "x");
  auto found = shipped_fonts({dir / "fonts", dir / "missing"});
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(std::filesystem::path(found[0]).filename(), "a.OTF");
  EXPECT_EQ(std::filesystem::path(found[2]).filename(), "c.ttc");
}

} // namespace
} // namespace tellvane::fonts
