// Rules that decide what is sent and where: prompt clean-up, provider routing, canvas
// contracts, the scene-prompt hash.

#include "storage/config.h"
#include "visuals/images/cover_generation.h"
#include "visuals/images/image_errors.h"
#include "visuals/images/image_generation.h"
#include "visuals/images/image_routing.h"
#include "visuals/images/scene_batches.h"

#include <gtest/gtest.h>

namespace tellvane::visuals {
namespace {

// Each input goes through sanitize_image_prompt alone and must match its expected text exactly.
// The input is streamed as the failure label, so a broken case names itself. The case where 中国国旗
// becomes one replacement, not 中国 plus a replaced 国旗, shows that the replacement table is applied
// with longer phrases taking precedence over the words inside them. The last cases pin the tidying
// that follows: separator runs, blank runs including U+3000, outer trimming, and empty input
// staying empty.
TEST(SanitizeImagePrompt, ReplacesRefusedWordsInTableOrderAndTidiesSeparators) {
  // Holds an input and its expected result as plain C strings, so the table can be
  // brace-initialised in place.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"桌上放着国旗图标和地球仪", "桌上放着红色飘带装饰和地球仪"},
      // A longer phrase wins over the word it contains.
      {"中国国旗飘扬", "红色飘带装饰飘扬"},
      {"国旗在风中", "红色飘带在风中"},
      {"特朗普访华的场景", "跨洋商务行的场景"},
      {"特朗普第二次访华", "第二次跨洋商务行"},
      {"特朗普在演讲", "美方代表团在演讲"},
      {"北京市的清晨", "北方大城市的清晨"},
      {"Air Force One landing", "Business Jet landing"},
      {"澳门博彩专营权到期", "澳门娱乐业专营资格到期"},
      {"高盛 LOGO 墙", "投行行业图标 墙"},
      // Runs of list separators become one "、", runs of blanks one space.
      {"山，，、水", "山、水"},
      {"山，水", "山，水"},
      {"  远山   \u3000近水  ", "远山 近水"},
      {"", ""},
  };
  // No case depends on another, so table order only matters for reading the failure output.
  for (const auto& c : cases)
    EXPECT_EQ(sanitize_image_prompt(c.in), c.out) << c.in;
}

// Builds a Settings in which only the five fields read by routing and batch limits are set,
// leaving everything else at its defaults. Each table row can then vary just the provider word,
// the two keys, the legacy replace switch and the concurrency text.
config::Settings settings_with(std::string provider, std::string apiyi_key, std::string ssy_key,
                               bool replace_ark, std::string concurrency) {
  config::Settings s;
  s.IMAGE_PROVIDER = std::move(provider);
  s.APIYI_API_KEY = std::move(apiyi_key);
  s.SSY_API_KEY = std::move(ssy_key);
  s.APIYI_IMAGE_REPLACE_ARK = replace_ark;
  s.GPT_IMAGE_CONCURRENCY = std::move(concurrency);
  return s;
}

// The table pins the fallbacks. An unknown provider word, or a provider whose key is empty, routes
// to "ark" with a limit of 2. The legacy switch selects apiyi only when the API易 key is present.
// For the GPT providers, the concurrency text "3" gives 3, the unlisted "2" gives 5, and "ALL" or
// "all" gives no limit. Ark keeps 2 whatever that text says.
TEST(ImageProviderRouting, PicksTheProviderInForceAndItsBatchLimit) {
  struct Case {
    const char* name;
    config::Settings settings;
    const char* provider;
    // An empty optional means the batch may use every slot at once.
    std::optional<int> limit;
  } cases[] = {
      {"default is Ark", settings_with("", "", "", false, "5"), "ark", 2},
      {"胜算云 without its key falls back", settings_with("shengsuanyun", "", "", false, "5"),
       "ark", 2},
      {"legacy switch picks API易", settings_with("", "k", "", true, "3"), "apiyi", 3},
      {"legacy switch without key", settings_with("", "", "", true, "3"), "ark", 2},
      {"unknown provider word", settings_with("dalle", "k", "k", false, "1"), "ark", 2},
      {"unlisted number behaves as 5", settings_with("apiyi", "k", "", false, "2"), "apiyi", 5},
      {"all means no limit", settings_with("shengsuanyun", "", "k", false, "ALL"), "shengsuanyun",
       std::nullopt},
      {"Ark ignores the GPT setting", settings_with("ark", "k", "k", false, "all"), "ark", 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(config::active_image_provider(c.settings), c.provider) << c.name;
    EXPECT_EQ(image_batch_limit(c.settings), c.limit) << c.name;
    // is_full_image_concurrency must agree with image_batch_limit returning no value, so the two
    // functions have to change together.
    EXPECT_EQ(is_full_image_concurrency(c.settings), !c.limit.has_value()) << c.name;
  }
}

// Web search needs both a model name on the supporting side and the flag for that purpose. An
// unlisted purpose ("article"), an older model name or an empty model name each turn it off, even
// with the cover flag set.
TEST(ArkWebSearch, OnlyForASupportingModelAndThePurposeSetting) {
  config::Settings s;
  s.ARK_IMAGE_WEB_SEARCH_COVER = true;
  s.ARK_IMAGE_WEB_SEARCH_SCENE = false;
  s.ARK_IMAGE_MODEL = "doubao-seedream-5.0-lite-260128";
  EXPECT_TRUE(ark_web_search_enabled(s, "cover"));
  EXPECT_FALSE(ark_web_search_enabled(s, "scene"));
  EXPECT_FALSE(ark_web_search_enabled(s, "article"));
  s.ARK_IMAGE_MODEL = "doubao-seedream-4-0-250828";
  EXPECT_FALSE(ark_web_search_enabled(s, "cover"));
  s.ARK_IMAGE_MODEL = "";
  EXPECT_FALSE(ark_web_search_enabled(s, "cover"));
}

// The slot size is reduced to a ratio, for example 2560x1440 by 160 to 16:9. The contract for that
// ratio is then put in front of the trimmed prompt, with a blank line between them. A prompt that
// already starts with the contract marker is returned unchanged, so the contract is never doubled.
TEST(CoverPrompt, PutsTheContractOfTheSlotsAspectInFront) {
  const std::string with_16_9 = cover_prompt_with_contract("  江边文人  ", "2560x1440");
  EXPECT_EQ(with_16_9, canvas_contract(16, 9) + "\n\n江边文人");
  EXPECT_NE(canvas_contract(16, 9).find("16:9 横屏视频开场图"), std::string::npos);
  EXPECT_NE(cover_prompt_with_contract("x", "2304x1728").find("4:3 横屏发布封面"),
            std::string::npos);
  EXPECT_NE(cover_prompt_with_contract("x", "1728x2304").find("3:4 竖屏发布封面"),
            std::string::npos);
  // The contract text is the same for any ratio, with only the two numbers substituted, as this
  // 2:1 case shows.
  EXPECT_EQ(canvas_contract(2, 1),
            "[软件画幅约束] 输出图片的整张画布必须直接使用 2:1 "
            "比例，禁止在目标画布里嵌入其它比例内框、信箱边、留白安全区或缩小版内容。");
  // This prompt carries the marker but not the text the function would build, and it is still
  // passed through as is.
  const std::string contracted = "[软件画幅约束] 自带约束\n\n标题";
  EXPECT_EQ(cover_prompt_with_contract(contracted, "2304x1728"), contracted);
}

// Empty input, blanks only (including the ideographic space U+3000) and the 留空 placeholder are all
// refused. The placeholder is refused even with trailing words or a leading newline.
TEST(CoverPrompt, RefusesEmptyAndPlaceholderPrompts) {
  for (const char* prompt : {"", "   \u3000 ", "留空", "留空（稍后补）", "\n留空 待定"})
    EXPECT_THROW(cover_prompt_with_contract(prompt, "2304x1728"), MissingCoverPromptError)
        << prompt;
  // The previous loop already proves that the call throws; this block only checks the message,
  // which tells the user which section of content.md to fill in and which step to rerun.
  try {
    cover_prompt_with_contract("留空", "2304x1728");
  } catch (const MissingCoverPromptError& e) {
    EXPECT_STREQ(e.what(), "封面图提示词为空或仍是「留空」占位；请在 content.md 的「横屏封面图 / "
                           "竖屏封面图」小节写入完整生图提示词后重跑 covers 步骤。");
  }
}

// Three separators are accepted: x, X and the multiplication sign ×. Both sides are divided by
// their common divisor: 2304x1728 by 576 gives 4:3, and 1000x1000 gives 1:1.
TEST(CoverPrompt, ReadsSizesLikeTheScriptWritesThem) {
  EXPECT_EQ(parse_aspect("2560×1440"), std::make_pair(16, 9));
  EXPECT_EQ(parse_aspect("2304X1728"), std::make_pair(4, 3));
  EXPECT_EQ(parse_aspect("1000x1000"), std::make_pair(1, 1));
  // Each bad string breaks a different rule: three parts, one part, non-digits, a missing side, a
  // sign, and a trailing unit.
  for (const char* bad : {"1x2x3", "2560", "axb", "2560x", "-4x3", "2560x1440px"}) {
    try {
      parse_aspect(bad);
      // Reached only when parse_aspect accepted a malformed size.
      ADD_FAILURE() << bad;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), std::string("无效尺寸字符串: '") + bad + "'");
    }
  }
}

// The sidecar text is a heading naming the image file, a blank line, the stripped prompt and a
// final line feed. Its path keeps the image's folder and stem and swaps .png for .md.
TEST(PromptSidecar, NamesTheImageAndHoldsTheStrippedPrompt) {
  EXPECT_EQ(prompt_sidecar_text("s_01.png", "  夜晚的灯塔 \n"),
            "# s_01.png 生图提示词\n\n夜晚的灯塔\n");
  EXPECT_EQ(prompt_sidecar_path("/t/images/s_01.png"), fs::path("/t/images/s_01.md"));
}

// The message is prefixed with the error kind and its newlines become spaces. A non-Error
// exception counts as "internal", and with an empty message that word stands alone. Long text is
// cut to 180 characters plus "...", so the 200-character message loses its last 20. A business
// error about an exhausted API易 balance drops the kind prefix, while the same words under the
// transient kind keep it.
TEST(OneLineError, NamesTheKindAndCutsLongMessages) {
  EXPECT_EQ(one_line_error(Error(ErrorKind::business, "第一行\n第二行")),
            "business: 第一行 第二行");
  EXPECT_EQ(one_line_error(std::runtime_error("")), "internal");
  const std::string long_message(200, 'x');
  EXPECT_EQ(one_line_error(std::runtime_error(long_message)),
            "internal: " + std::string(180, 'x') + "...");
  // A spent balance reads as the service's advice alone: the report around it says to top up.
  EXPECT_EQ(one_line_error(Error(ErrorKind::business, "API易账户余额不足。\n请充值后再试。")),
            "API易账户余额不足。 请充值后再试。");
  EXPECT_EQ(one_line_error(Error(ErrorKind::transient, "余额不足")), "transient: 余额不足");
}

} // namespace
} // namespace tellvane::visuals
