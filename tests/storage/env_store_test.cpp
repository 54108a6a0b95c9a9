// The settings page's view of `.env`: reading, status with masking, the table, and rewriting.

#include "common/temp_dir.h"
#include "storage/dotenv.h"
#include "storage/env_store.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <optional>
#include <set>

namespace tellvane::env_store {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

struct ParseCase {
  const char* name;
  std::string text;
  std::string key;
  std::optional<std::string> expected; // nothing: the key is not read at all
};

TEST(EnvStoreRead, LinesFollowThePageRules) {
  const std::vector<ParseCase> cases = {
      {"double quotes removed", "KEY=\"abc\"\n", "KEY", "abc"},
      {"single quotes removed", "KEY='abc'\n", "KEY", "abc"},
      {"double then single quotes", "KEY=\"'abc'\"\n", "KEY", "abc"},
      {"indented comment is no setting", "  # note=1\n", "# note", std::nullopt},
      {"comment key not read", "  # note=1\n", "note", std::nullopt},
      {"blanks around key and value", "  KEY  =  two words  \n", "KEY", "two words"},
      {"full-width space trimmed", "KEY=\u3000v\u3000\n", "KEY", "v"},
      {"only the first = splits", "KEY=a=b\n", "KEY", "a=b"},
      {"last occurrence wins", "KEY=1\nOTHER=x\nKEY=2\n", "KEY", "2"},
      {"present but empty", "KEY=\n", "KEY", ""},
      {"line without = is skipped", "KEY\n", "KEY", std::nullopt},
      {"carriage return dropped", "KEY=v\r\nNEXT=w\r\n", "KEY", "v"},
      {"no escapes, unlike the process loader", "KEY=\"a\\nb\"\n", "KEY", "a\\nb"},
      {"no trailing-comment removal", "KEY=v # c\n", "KEY", "v # c"},
      {"no export prefix handling", "export KEY=v\n", "export KEY", "v"},
      {"no final newline", "KEY=v", "KEY", "v"},
  };
  for (const auto& c : cases) {
    const auto values = parse_env_values(c.text);
    auto it = values.find(c.key);
    if (!c.expected) {
      EXPECT_EQ(it, values.end()) << c.name;
    } else {
      ASSERT_NE(it, values.end()) << c.name;
      EXPECT_EQ(it->second, *c.expected) << c.name;
    }
  }
}

TEST(EnvStoreRead, MissingFileReadsEmpty) {
  TempDir dir;
  EXPECT_TRUE(read_env_values(dir / "absent.env").empty());
}

TEST(EnvStoreMask, ShowsAtMostTheLastFourCharacters) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"a", "..."},
      {"abc", "..."},
      {"abcd", "..."},
      {"abcde", "...bcde"},
      {"sk-1234567", "...4567"},
      {"密钥一二三四五", "...二三四五"}, // characters, not bytes
  };
  for (const auto& [value, masked] : cases)
    EXPECT_EQ(mask_secret(value), masked) << value;
}

class EnvFile : public ::testing::Test {
protected:
  fs::path env() const { return dir_ / ".env"; }
  void write(const std::string& content) { testing::write_file(env(), content); }
  std::string read() const { return testing::read_file(env()); }
  TempDir dir_;
};

TEST_F(EnvFile, StatusReportsEveryRowAndNeverASecretInClear) {
  write("DEEPSEEK_API_KEY=sk-abcdef123456\nARK_API_KEY=abc\nDEEPSEEK_MODEL=deepseek-v4-"
        "pro\nUNKNOWN=1\n");
  const Json status = secret_status(env());

  std::vector<std::string> keys;
  for (const auto& [key, _] : status.items())
    keys.push_back(key);
  EXPECT_EQ(keys, SECRET_KEYS);

  EXPECT_EQ(status["DEEPSEEK_API_KEY"], (Json{{"configured", true}, {"masked", "...3456"}}));
  EXPECT_EQ(status["ARK_API_KEY"], (Json{{"configured", true}, {"masked", "..."}}));
  EXPECT_EQ(status["APIYI_API_KEY"], (Json{{"configured", false}, {"masked", ""}}));
  EXPECT_EQ(
      status["DEEPSEEK_MODEL"],
      (Json{{"configured", true}, {"masked", "deepseek-v4-pro"}, {"value", "deepseek-v4-pro"}}));
  EXPECT_EQ(status["TAVILY_TOPIC"], (Json{{"configured", false}, {"masked", ""}, {"value", ""}}));
  EXPECT_FALSE(status.contains("UNKNOWN"));

  const std::string dumped = status.dump();
  EXPECT_EQ(dumped.find("sk-abcdef"), std::string::npos);
  EXPECT_EQ(dumped.find("\"abc\""), std::string::npos);
}

struct ProviderCase {
  const char* env;
  const char* key;
  const char* value;
};

TEST_F(EnvFile, EmptyProviderChoicesShowTheModeInUse) {
  const std::vector<ProviderCase> cases = {
      {"", "IMAGE_PROVIDER", ""},
      {"APIYI_IMAGE_REPLACE_ARK=yes\n", "IMAGE_PROVIDER", "apiyi"},
      {"APIYI_IMAGE_REPLACE_ARK= 是 \n", "IMAGE_PROVIDER", "apiyi"},
      {"APIYI_IMAGE_REPLACE_ARK=no\n", "IMAGE_PROVIDER", ""},
      {"IMAGE_PROVIDER=\nAPIYI_IMAGE_REPLACE_ARK=1\n", "IMAGE_PROVIDER", "apiyi"},
      {"IMAGE_PROVIDER=shengsuanyun\nAPIYI_IMAGE_REPLACE_ARK=true\n", "IMAGE_PROVIDER",
       "shengsuanyun"},
      {"IMAGE_PROVIDER=ark\nAPIYI_IMAGE_REPLACE_ARK=true\n", "IMAGE_PROVIDER", "ark"},
      {"", "SEARCH_PROVIDER", ""},
      {"TAVILY_API_KEY=tvly-1\n", "SEARCH_PROVIDER", "tavily"},
      {"TAVILY_API_KEY=\"  \"\n", "SEARCH_PROVIDER", ""},
      {"SEARCH_PROVIDER=doubao\nTAVILY_API_KEY=tvly-1\n", "SEARCH_PROVIDER", "doubao"},
  };
  for (const auto& c : cases) {
    write(c.env);
    const Json status = secret_status(env())[c.key];
    EXPECT_EQ(status["value"], c.value) << c.env;
    EXPECT_EQ(status["configured"], std::string(c.value) != "") << c.env;
  }
}

TEST(EnvStoreTable, RowsAndGroupsHaveTheBrowserShape) {
  const Json metadata = secret_metadata();
  ASSERT_EQ(metadata.size(), SECRET_KEYS.size());
  std::set<std::string> groups;
  for (const auto& g : secret_groups())
    groups.insert(g["key"].get<std::string>());

  const std::vector<std::string> members = {"key",          "label",       "required", "secret",
                                            "default",      "description", "group",    "options",
                                            "allow_custom", "widget"};
  std::set<std::string> seen;
  for (std::size_t i = 0; i < metadata.size(); ++i) {
    const Json& row = metadata[i];
    std::vector<std::string> names;
    for (const auto& [name, _] : row.items())
      names.push_back(name);
    EXPECT_EQ(names, members) << row["key"];
    EXPECT_EQ(row["key"], SECRET_KEYS[i]);
    EXPECT_TRUE(seen.insert(row["key"].get<std::string>()).second) << "duplicate " << row["key"];
    EXPECT_TRUE(groups.count(row["group"].get<std::string>())) << row["key"];
    for (const auto& option : row["options"]) {
      EXPECT_TRUE(option["value"].is_string());
      EXPECT_FALSE(option["label"].get<std::string>().empty()) << row["key"];
    }
  }
  // Choices without a label of their own show their value.
  const Json asr_mode =
      metadata[std::find(SECRET_KEYS.begin(), SECRET_KEYS.end(), "VOLC_ASR_MODE") -
               SECRET_KEYS.begin()];
  EXPECT_EQ(asr_mode["options"], (Json::array({Json{{"value", "submit"}, {"label", "submit"}},
                                               Json{{"value", "flash"}, {"label", "flash"}}})));
  EXPECT_EQ(secret_groups()[0], (Json{{"key", "deepseek"},
                                      {"label", "DeepSeek 文本生成"},
                                      {"description", "用于生成文案 content.md。"}}));
}

struct WriteCase {
  const char* name;
  std::optional<std::string> before; // nothing: no file
  Json updates;
  std::optional<std::string> after; // nothing: the file is left as it was
};

TEST_F(EnvFile, WritesChangeOnlyTheLinesOfTheGivenKeys) {
  const std::string sample = "# keys\nA=1\nDEEPSEEK_MODEL=old\n\n# tail\nZ=\"q\"\n";
  const std::vector<WriteCase> cases = {
      {"replaces in place", sample, Json{{"DEEPSEEK_MODEL", "deepseek-v4-pro"}},
       "# keys\nA=1\nDEEPSEEK_MODEL=deepseek-v4-pro\n\n# tail\nZ=\"q\"\n"},
      {"replaces a quoted, spaced line", "  DEEPSEEK_MODEL = \"old\"\n",
       Json{{"DEEPSEEK_MODEL", "m"}}, "DEEPSEEK_MODEL=m\n"},
      {"every occurrence replaced", "ARK_API_KEY=a\nX=1\nARK_API_KEY=b\n",
       Json{{"ARK_API_KEY", "new"}}, "ARK_API_KEY=new\nX=1\nARK_API_KEY=new\n"},
      {"new key after one blank line", "A=1\n", Json{{"ARK_API_KEY", "k"}},
       "A=1\n\nARK_API_KEY=k\n"},
      {"no second blank line", "A=1\n\n", Json{{"ARK_API_KEY", "k"}}, "A=1\n\nARK_API_KEY=k\n"},
      {"commented key stays a comment", "# ARK_API_KEY=x\n", Json{{"ARK_API_KEY", "k"}},
       "# ARK_API_KEY=x\n\nARK_API_KEY=k\n"},
      // The process loader reads these as ARK_API_KEY: left behind, the later one would win.
      {"exported line replaced", "ARK_API_KEY=a\nexport ARK_API_KEY=b\n",
       Json{{"ARK_API_KEY", "new"}}, "ARK_API_KEY=new\nARK_API_KEY=new\n"},
      {"exported line with spaces replaced", "  export   ARK_API_KEY = b\n",
       Json{{"ARK_API_KEY", "new"}}, "ARK_API_KEY=new\n"},
      {"other exported key untouched", "export ARK_API_KEY_OLD=b\n", Json{{"ARK_API_KEY", "k"}},
       "export ARK_API_KEY_OLD=b\n\nARK_API_KEY=k\n"},
      {"appended in table order", std::nullopt,
       Json{{"VOLC_TTS_APP_KEY", "t"}, {"BGM_VOLUME", "0.05"}, {"DEEPSEEK_API_KEY", "d"}},
       "DEEPSEEK_API_KEY=d\nVOLC_TTS_APP_KEY=t\nBGM_VOLUME=0.05\n"},
      {"values trimmed, written unquoted", "", Json{{"DEEPSEEK_MODEL", "  deepseek-r1\u3000"}},
       "DEEPSEEK_MODEL=deepseek-r1\n"},
      {"trailing blank lines dropped", "DEEPSEEK_MODEL=old\n\n\n  \n",
       Json{{"DEEPSEEK_MODEL", "m"}}, "DEEPSEEK_MODEL=m\n"},
      {"blank value never clears", sample, Json{{"DEEPSEEK_MODEL", "   "}}, std::nullopt},
      {"empty value never clears", sample, Json{{"DEEPSEEK_MODEL", ""}}, std::nullopt},
      {"key outside the table", sample, Json{{"A", "2"}, {"PATH", "/tmp"}}, std::nullopt},
      {"value that is not text", sample,
       Json{{"TAVILY_MAX_REFERENCES", 40}, {"VOLC_TTS_RANDOM_ORDER", true}}, std::nullopt},
      {"line break cannot smuggle a setting", sample,
       Json{{"DEEPSEEK_MODEL", "m\nDEEPSEEK_BASE_URL=http://evil.example"}}, std::nullopt},
      {"carriage return refused", sample, Json{{"DEEPSEEK_MODEL", "m\rX=1"}}, std::nullopt},
      {"nothing to write, no file made", std::nullopt, Json{{"DEEPSEEK_MODEL", " "}}, std::nullopt},
      {"not an object", sample, Json::array({"DEEPSEEK_MODEL"}), std::nullopt},
  };
  for (const auto& c : cases) {
    fs::remove(env());
    if (c.before) write(*c.before);
    const bool written = write_env_updates(env(), c.updates);
    EXPECT_EQ(written, c.after.has_value()) << c.name;
    if (c.after) {
      EXPECT_EQ(read(), *c.after) << c.name;
    } else if (c.before) {
      EXPECT_EQ(read(), *c.before) << c.name;
    } else {
      EXPECT_FALSE(fs::exists(env())) << c.name;
    }
  }
}

TEST_F(EnvFile, UntouchedFileKeepsItsTimeAndWrittenFileIsPrivate) {
  write("A=1\n");
  fs::permissions(env(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                             fs::perms::others_read);
  const auto before = fs::last_write_time(env());
  EXPECT_FALSE(write_env_updates(env(), Json{{"ARK_API_KEY", ""}}));
  EXPECT_EQ(fs::last_write_time(env()), before);

  ASSERT_TRUE(write_env_updates(env(), Json{{"ARK_API_KEY", "ark-secret"}}));
  EXPECT_EQ(fs::status(env()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  fs::remove(env());
  ASSERT_TRUE(write_env_updates(env(), Json{{"ARK_API_KEY", "ark-secret"}}));
  EXPECT_EQ(fs::status(env()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // No staging file is left beside it.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir_.path()))
    ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(EnvFile, WrittenValuesReadBack) {
  write("# c\nDEEPSEEK_MODEL='old'\n");
  ASSERT_TRUE(write_env_updates(
      env(), Json{{"DEEPSEEK_MODEL", "deepseek-v4-pro"}, {"SSY_API_KEY", "密钥12345"}}));
  const auto values = read_env_values(env());
  EXPECT_EQ(values.at("DEEPSEEK_MODEL"), "deepseek-v4-pro");
  EXPECT_EQ(values.at("SSY_API_KEY"), "密钥12345");
  EXPECT_EQ(secret_status(env())["SSY_API_KEY"]["masked"], "...2345");
}

// The pipeline loads the file with the process loader, the page with its own reader; a value
// either would cut or unquote must reach both as typed.
TEST_F(EnvFile, ValuesBothReadersWouldMisreadAreQuoted) {
  for (const std::string value :
       {"abc #1", "#", "'single'", "\"double\"", "say \"hi\" #1", "it's #1", "plain#hash"}) {
    write("");
    ASSERT_TRUE(write_env_updates(env(), Json{{"ARK_API_KEY", value}})) << value;
    const auto loaded = dotenv::parse(testing::read_file(env()));
    ASSERT_EQ(loaded.size(), 1u) << value;
    EXPECT_EQ(loaded[0].second, value) << testing::read_file(env());
    // The page's reader strips surrounding quotes of both kinds, so only values that do not
    // themselves start or end with a quote come back whole there.
    if (value.front() != '\'' && value.front() != '"') {
      EXPECT_EQ(read_env_values(env()).at("ARK_API_KEY"), value) << testing::read_file(env());
    }
  }
}

} // namespace
} // namespace tellvane::env_store
