#include "authoring/parse_topic.h"
#include "common/temp_dir.h"
#include "storage/config.h"
#include "support/environment.h"
#include "support/error.h"
#include "support/files.h"

#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tellvane::authoring {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Strings = std::vector<std::string>;
using namespace std::string_literals;

constexpr const char* kDefaultDisclaimer = "默认免责声明";

TopicData parse(std::string_view text, bool instructions = false) {
  return parse_topic_text(text, instructions, kDefaultDisclaimer);
}

std::string fixture(const std::string& name) {
  auto text = files::read_text(std::filesystem::path(TELLVANE_TEST_DATA) / "topic_script" / name);
  if (!text) throw std::runtime_error("missing fixture " + name);
  return *text;
}

std::vector<std::string> scenes(const std::string& list_lines) {
  return parse("## 图片提示词\n### 场景图\n" + list_lines).scene_image_prompts;
}

// ---------------------------------------------------------------------------------------------

TEST(ParseTopicFullScript, ReadsEveryPart) {
  const TopicData d = parse(fixture("full.md"));
  EXPECT_EQ(d.title, "苏轼被贬黄州：一个人如何在低谷里重建自己");
  EXPECT_EQ(d.duration, "约 8 分钟");
  EXPECT_EQ(d.publish_title, "苏轼被贬黄州的四年，他做对了哪三件事？");
  EXPECT_EQ(d.topic_score, "8.5/10（历史人物 + 情绪共鸣）");
  EXPECT_EQ(d.content_structure, "困境 → 转折 → 重建 → 启示");
  EXPECT_EQ(d.subtitle, "人生低谷的自救指南");
  EXPECT_EQ(d.hook, "四十三岁那年，他差点死在一首诗上。");
  EXPECT_THAT(d.alt_titles, ElementsAre("苏轼的黄州四年", "低谷里的东坡肉", "从乌台诗案到赤壁赋"));
  EXPECT_THAT(d.alt_cover_texts, ElementsAre("被贬之后", "东坡的自愈"));
  EXPECT_THAT(d.alt_hooks, ElementsAre("一首诗差点要了他的命", "他在黄州种了一块地"));
  EXPECT_THAT(d.alt_leads, ElementsAre("有人在低谷里沉沦，有人在低谷里开花。"));
  EXPECT_THAT(d.golden_first_lines,
              ElementsAre("元丰二年，苏轼被抓了。", "罪名是写诗。", "他以为自己活不过那个冬天。"));
  EXPECT_EQ(d.emotion_curve, "压抑 → 释然 → 温暖");
  EXPECT_EQ(d.rhythm_strategy, "前三十秒抛出生死悬念，中段放缓讲生活细节");
  EXPECT_EQ(d.voice_instruction, "沉稳、温和，像深夜电台");
  EXPECT_EQ(d.disclaimer, "本视频内容基于公开史料整理，仅供参考。");

  ASSERT_EQ(d.dialogue.size(), 7u);
  EXPECT_EQ(d.dialogue[0], (DialogueLine{"男", "元丰二年，四十三岁的苏轼在湖州被押解进京。", ""}));
  EXPECT_EQ(d.dialogue[2].text, "写诗。准确地说，是有人从他的诗里挑出了“讥讽朝廷”的句子，"
                                "一百多天的牢狱之后，他被贬到了黄州。");
  EXPECT_EQ(d.dialogue[3].text, "[#轻声、放慢]那时候他心里在想什么？");
  EXPECT_EQ(d.dialogue[6].speaker, "男");

  EXPECT_THAT(d.highlights,
              ElementsAre("乌台诗案：一首诗引发的牢狱之灾", "黄州团练副使：有名无实的闲职",
                          "东坡：一块荒地成了他的名号", "《赤壁赋》：在江上与自己和解"));
  EXPECT_EQ(d.article_body, "");
  EXPECT_EQ(d.cover_image_prompt_landscape,
            "宋代文人立于江边，远处赤壁，水墨风格，标题区留白，**暖金色**点缀。");
  EXPECT_EQ(d.cover_image_prompt_portrait, "宋代文人背影，竹杖芒鞋，细雨，竖构图，水墨风格。");
  EXPECT_THAT(d.scene_image_prompts,
              ElementsAre("北宋湖州府衙，官差押解一名中年文人，阴沉天色，水墨风格。",
                          "阴暗牢房，文人伏案写信，烛光摇曳。", "黄州江边，破旧小屋，清晨薄雾。",
                          "文人在荒地上开垦，身后是简陋茅屋，**阳光**洒下。",
                          "月夜泛舟赤壁，江面开阔，两人对饮。"));
}

TEST(ParseTopicFullScript, InstructionParsingOnlyChangesTaggedLines) {
  const TopicData plain = parse(fixture("full.md"), false);
  const TopicData voiced = parse(fixture("full.md"), true);
  ASSERT_EQ(voiced.dialogue.size(), plain.dialogue.size());
  EXPECT_EQ(voiced.dialogue[3], (DialogueLine{"女", "那时候他心里在想什么？", "轻声、放慢"}));
  for (std::size_t i = 0; i < plain.dialogue.size(); ++i) {
    if (i != 3) {
      EXPECT_EQ(voiced.dialogue[i], plain.dialogue[i]) << i;
    }
  }
}

TEST(ParseTopicFullScript, WindowsLineEndsBomAndEscapesParseAlike) {
  const std::string unix_text = fixture("full.md");
  std::string windows_text = "\xEF\xBB\xBF";
  for (char c : unix_text) {
    if (c == '\n') windows_text += '\r';
    windows_text += c;
  }
  const TopicData a = parse(unix_text);
  const TopicData b = parse(windows_text);
  EXPECT_EQ(b.title, a.title);
  EXPECT_EQ(b.dialogue, a.dialogue);
  EXPECT_EQ(b.scene_image_prompts, a.scene_image_prompts);
  EXPECT_EQ(b.cover_image_prompt_portrait, a.cover_image_prompt_portrait);

  // A model that escapes Markdown in its answer produces the same script.
  const TopicData escaped =
      parse("\\# 标题\n## 图片提示词\n### 场景图\n1\\. 城市 \\*\\*夜景\\*\\* 灯光\n");
  EXPECT_EQ(escaped.title, "标题");
  EXPECT_THAT(escaped.scene_image_prompts, ElementsAre("城市 **夜景** 灯光"));
}

// The configured default disclaimer comes from the default channel's manifest.
class ParseTopicFile : public ::testing::Test {
protected:
  void SetUp() override {
    for (auto key : config::SETTINGS_KEYS)
      environment::unset(std::string(key));
    tellvane::testing::make_channel(home_ / "模板文件", "频道甲",
                                    R"({"release_tags": "#t", "default_disclaimer": "频道声明"})");
    environment::set("VIDEO_MAKER_HOME", home_.path().string());
    config::load();
  }
  tellvane::testing::TempDir home_;
};

TEST_F(ParseTopicFile, ReadsTheScriptWithTheConfiguredDisclaimer) {
  const auto script = home_ / "content.md";
  tellvane::testing::write_file(script, "# 标题\n## 对话脚本\n【男】你好\n");
  const TopicData d = parse_topic(script, false);
  EXPECT_EQ(d.title, "标题");
  ASSERT_EQ(d.dialogue.size(), 1u);
  EXPECT_EQ(d.disclaimer, "频道声明");

  tellvane::testing::write_file(script, "## Meta\n- 免责声明:\n");
  EXPECT_EQ(parse_topic(script, false).disclaimer, "");
}

TEST_F(ParseTopicFile, MissingScriptIsReported) {
  const auto missing = home_ / "missing.md";
  try {
    parse_topic(missing, false);
    FAIL() << "a missing script must be reported";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::not_found);
    EXPECT_EQ(std::string(e.what()), "找不到 " + missing.string() + "，请先生成或编辑 content.md");
  }
}

// ---------------------------------------------------------------------------------------------

TEST(NormalizeEscapes, RemovesBackslashBeforeAsciiPunctuationOnly) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {R"(\*强调\*)", "*强调*"},
      {R"(\# \[链接\]\(x\) \_ \~ \` \{ \} \| \! \@ \^)", "# [链接](x) _ ~ ` { } | ! @ ^"},
      {R"(\\*)", R"(\*)"},              // the first pair is one escape; the star stays unescaped
      {R"(\\\*)", R"(\*)"},             // escaped backslash, then escaped star
      {R"(\a \中 \1)", R"(\a \中 \1)"}, // letters, CJK and digits are not escapable
      {"末尾\\", "末尾\\"},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(normalize_content_md_escapes(c.in), c.out) << c.in;
}

TEST(ParseTopicTitle, FirstHashSpaceLineCounts) {
  struct Case {
    std::string text;
    std::string title;
    bool has_title;
  } cases[] = {
      {"# 标题\n正文", "标题", true},
      {"前言\n## 二级\n### 三级\n#   一级标题  \n# 第二个", "一级标题", true},
      {"#标题\n", "", false},                   // no space after "#"
      {"# \n# 后来的标题", "后来的标题", true}, // "# " alone has no character after the space
      {"#  \u3000\n# 后来的", "", true},        // the first title line counts even if blank
      {"", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse(c.text).title, c.title);
    EXPECT_EQ(summarize_content_structure(c.text)["has_title"], c.has_title);
  }
}

TEST(ParseTopicSections, HeadingNeedsExactNameAndLineBreak) {
  struct Case {
    std::string text;
    std::string duration;
  } cases[] = {
      {"## Meta\n- 时长: 5分钟\n", "5分钟"},
      {"## Meta  \u3000\n- 时长: 5分钟", "5分钟"}, // blanks after the name are fine
      {"## Meta（说明）\n- 时长: 5分钟\n", ""},    // anything else after the name is not
      {"##Meta\n- 时长: 5分钟\n", ""},
      {"## meta\n- 时长: 5分钟\n", ""},
      {" ## Meta\n- 时长: 5分钟\n", ""},                 // must start at the first column
      {"- 时长: 5分钟\n## Meta", ""},                    // no line break after the heading
      {"## Meta\n- 时长: 1\n## Meta\n- 时长: 2\n", "1"}, // only the first heading counts
      {"## Meta\n### 小节\n# 标题\n- 时长: 3\n", "3"},   // "### " and "# " do not end a section
      {"## Meta\n## 原始材料简述\n- 时长: 3\n", ""},
      {"## Meta\n##\n- 时长: 3\n", "3"}, // "##" without a space is not a heading
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse(c.text).duration, c.duration) << c.text;
}

TEST(ParseTopicSections, DialogueEndsOnlyAtNextSecondLevelHeading) {
  const TopicData d = parse("## 对话脚本\n【男】开场\n### 小结\n【女】继续\n## 附录\n【男】不算\n");
  ASSERT_EQ(d.dialogue.size(), 2u);
  EXPECT_EQ(d.dialogue[0].text, "开场### 小结");
  EXPECT_EQ(d.dialogue[1].text, "继续");
}

TEST(ParseTopicSections, ArticleBodyIsTakenUnchangedButStripped) {
  const TopicData d =
      parse("## 正文\n\n  第一段 **加粗**\n\n### 小标题\n- 列表\n\n## 重点字幕\n1. 一\n");
  EXPECT_EQ(d.article_body, "第一段 **加粗**\n\n### 小标题\n- 列表");
  EXPECT_THAT(d.highlights, ElementsAre("一"));
}

// ---------------------------------------------------------------------------------------------

TEST(ParseTopicMeta, KeysValuesAndDefaults) {
  struct Case {
    std::string meta;
    std::string field; // which TopicData text to look at
    std::string expected;
  } cases[] = {
      {"- 推荐发布标题：比分 3:2", "publish_title", ""}, // full-width colon is part of the key
      {"- 推荐发布标题: 比分 3:2", "publish_title", "比分 3:2"},
      {"-推荐发布标题:紧凑写法", "publish_title", "紧凑写法"},
      {"  -   推荐发布标题  :   两边空白  ", "publish_title", "两边空白"},
      {"* 推荐发布标题: 星号不是 Meta 行", "publish_title", ""},
      {"- 推荐发布标题: 第一\n- 推荐发布标题: 第二", "publish_title", "第二"},
      {"- 免责声明:", "disclaimer", ""},
      {"- 时长: 1", "disclaimer", kDefaultDisclaimer},
      {"- 副标题: 乙\n- 封面文案: 丙", "subtitle", "乙"},
      {"- 封面副标题:\n- 副标题: 乙\n- 封面文案: 丙", "subtitle", "乙"},
      {"- 封面文案: 丙\n- 封面副标题: 甲", "subtitle", "甲"},
      {"- 封面主体: 旧主体", "cover_title", "旧主体"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.meta);
    const TopicData d = parse("# 标题\n## Meta\n" + c.meta + "\n");
    const std::string actual = c.field == "publish_title" ? d.publish_title
                               : c.field == "disclaimer"  ? d.disclaimer
                               : c.field == "subtitle"    ? d.subtitle
                                                          : d.cover_title();
    EXPECT_EQ(actual, c.expected);
  }
  EXPECT_EQ(parse("# 标题\n").disclaimer, kDefaultDisclaimer); // no Meta section at all
}

TEST(ParseTopicMeta, CandidateListsSplitAndLoseLabels) {
  struct Case {
    std::string value;
    Strings items;
  } cases[] = {
      {"[A. 第一 / B. 第二]", {"第一", "第二"}},
      {"[A. 24/7 / B. 全天候]", {"24", "7", "全天候"}},
      {"【１．甲；２、乙;Ｃ．丙】", {"甲", "乙", "丙"}},
      {"a.小写 / ｂ．全角小写 / 12、数字", {"小写", "全角小写", "数字"}},
      {"AB. 两个字母不是标签 / 1.5 倍速", {"AB. 两个字母不是标签", "5 倍速"}},
      {"[[ 只有 ]] / / A. / 【】", {"只有 ]]"}}, // brackets go only at the two ends
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const TopicData d =
        parse("## Meta\n- 备选标题: " + c.value + "\n- 备选封面文案: " + c.value + "\n");
    EXPECT_EQ(d.alt_titles, c.items);
    EXPECT_EQ(d.alt_cover_texts, c.items);
  }
  const TopicData both = parse("## Meta\n- 备选封面副标题: 新\n- 备选封面文案: 旧\n");
  EXPECT_THAT(both.alt_cover_texts, ElementsAre("新"));
}

// ---------------------------------------------------------------------------------------------

TEST(ParseTopicDialogue, TagsAndContinuations) {
  struct Case {
    std::string body;
    std::vector<DialogueLine> lines;
  } cases[] = {
      {"【女】你好\n世界", {{"女", "你好世界", ""}}},
      {"【男】第一句\n【男】\n【女】第二句", {{"男", "第一句【男】", ""}, {"女", "第二句", ""}}},
      {"开场白没有说话人\n【男】  正文  ", {{"男", "正文", ""}}},
      {"【】空说话人\n【男】有", {{"男", "有", ""}}},
      {"【男】】多一个括号\n\n\n【女 】 带空格的标签",
       {{"男", "】多一个括号", ""}, {"女 ", "带空格的标签", ""}}},
      {"【男】[#轻声]后来呢？", {{"男", "[#轻声]后来呢？", ""}}},
      {"", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse("## 对话脚本\n" + c.body + "\n").dialogue, c.lines) << c.body;
}

TEST(ParseTopicDialogue, LineInstructions) {
  struct Case {
    std::string line;
    DialogueLine parsed;
  } cases[] = {
      {"【女】[#轻声、放慢]后来呢？", {"女", "后来呢？", "轻声、放慢"}},
      {"【男】 【 # 低沉 】 开口", {"男", "开口", "低沉"}},
      {"【男】［#激动］［#第二个］说", {"男", "［#第二个］说", "激动"}},
      {"【男】[#只有指令]", {"男", "", "只有指令"}},
      {"【男】[#]]空", {"男", "空", "]"}},
      {"【男】[没有井号]说", {"男", "[没有井号]说", ""}},
      {"【男】[# ]空白指令", {"男", "空白指令", ""}},
      {"【男】[#   ", {"男", "[#", ""}},
      {"【男】[#轻声]后来[注]", {"男", "后来[注]", "轻声"}},
      {"【男】说[#不在开头]", {"男", "说[#不在开头]", ""}},
  };
  for (const auto& c : cases) {
    const auto lines = parse("## 对话脚本\n" + c.line + "\n", true).dialogue;
    ASSERT_EQ(lines.size(), 1u) << c.line;
    EXPECT_EQ(lines[0], c.parsed) << c.line;
  }
}

// ---------------------------------------------------------------------------------------------

TEST(ParseTopicNumberedList, NestingAndBlankLines) {
  struct Case {
    std::string lines;
    Strings items;
  } cases[] = {
      {"1. A\n1. 左\n2. 右\n2. B", {"A1. 左2. 右2. B"}},
      {"1. A\n1. 左\n2. 右\n\n2. B", {"A1. 左2. 右", "B"}},
      {"1. A\n2. B\n3. C", {"A", "B", "C"}},
      {"3. 从三开始\n4. 接着", {"从三开始", "接着"}},
      {"1. A\n3. 跳号并入\n2. B", {"A3. 跳号并入2. B"}},
      {"前言被忽略\n1. A\n  补充说明\n1.\n2、B\n3．C", {"A补充说明1.", "B", "C"}},
      {"**1. 粗体编号**\n***2. 三个星号不是编号", {"粗体编号*2. 三个星号不是编号"}},
      {"１．全角\n２．数字", {"全角", "数字"}},
      {"99999999999999999999. 大\n100000000000000000000. 更大", {"大", "更大"}},
      {"1. **\n2. 有", {"有"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    EXPECT_EQ(scenes(c.lines), c.items);
    EXPECT_EQ(parse("## 重点字幕\n" + c.lines + "\n").highlights, c.items);
  }
}

TEST(ParseTopicNumberedList, ScenePrefixesAndStars) {
  struct Case {
    std::string line;
    std::string item;
  } cases[] = {
      {"**1. 场景图1：城市夜景**", "城市夜景"},
      {"1. 场景图 2 — 远景", "远景"},
      {"1. 图 2：远景", "图 2：远景"},
      {"1. **场景5:标题**（注释）正文", "标题（注释）正文"},
      {"1. Scene 3) 英文前缀", "英文前缀"},
      {"1. SCENE12- 大写", "大写"},
      {"1. 场景·城市", "城市"},
      {"1. 场景图、雨夜", "雨夜"},
      {"1. 场景 3：场景 — 两层前缀", "两层前缀"},
      {"1. 城市**霓虹**与**雨", "城市霓虹**与**雨"},
      {"1. 保留 **成对** 强调", "保留 **成对** 强调"},
      {"1. 场景图1：", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto items = scenes(c.line);
    if (c.item.empty()) {
      EXPECT_THAT(items, IsEmpty());
    } else {
      EXPECT_THAT(items, ElementsAre(c.item));
    }
  }
}

// ---------------------------------------------------------------------------------------------

TEST(ParseTopicImagePrompts, CoverSubsections) {
  struct Case {
    std::string body;
    std::string landscape, portrait, cover;
  } cases[] = {
      {"### 封面图\n旧封面\n### 场景图\n1. A", "旧封面", "旧封面", "旧封面"},
      {"### 横屏封面图\n\n### 竖屏封面图\n竖", "", "竖", "竖"},
      {"### 横屏封面图（16:9）\n横\n多行\n### 竖屏封面图\n竖\n### 封面图\n旧", "横\n多行", "竖",
       "横\n多行"},
      {"### 封面图 (旧)\n不是旧封面", "", "", ""},
      {"### 封面图  \n尾随空白也算", "尾随空白也算", "尾随空白也算", "尾随空白也算"},
      {"### 横屏封面图", "", "", ""}, // heading on the last line has no body
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const TopicData d = parse("## 图片提示词\n" + c.body + "\n## 附录\n");
    EXPECT_EQ(d.cover_image_prompt_landscape, c.landscape);
    EXPECT_EQ(d.cover_image_prompt_portrait, c.portrait);
    EXPECT_EQ(d.cover_image_prompt(), c.cover);
  }
}

TEST(ParseTopicImagePrompts, ScenesOnlyInsideTheImageSection) {
  EXPECT_THAT(
      parse("### 场景图\n1. 外面\n## 图片提示词\n### 场景图片\n1. 里面\n").scene_image_prompts,
      ElementsAre("里面"));
  EXPECT_THAT(parse("## 图片提示词\n### 场景图\n1. A\n### 其他\n2. B\n").scene_image_prompts,
              ElementsAre("A"));
}

TEST(TopicDataDerived, TitlesAndDialogueText) {
  TopicData d;
  d.title = "  标题  ";
  EXPECT_EQ(d.cover_title(), "标题");
  EXPECT_EQ(d.release_title(), "标题");
  d.legacy_cover_subject = " \u3000 ";
  EXPECT_EQ(d.cover_title(), "标题");
  d.legacy_cover_subject = " 主体 ";
  EXPECT_EQ(d.cover_title(), "主体");
  EXPECT_EQ(d.release_title(), "主体");
  d.publish_title = " 发布标题 ";
  EXPECT_EQ(d.release_title(), "发布标题");

  d.dialogue = {{"男", "你好", "轻声"}, {"女", "世界", ""}};
  EXPECT_EQ(d.full_dialogue_text(), "【男】你好\n【女】世界");
  EXPECT_EQ(TopicData{}.full_dialogue_text(), "");
}

// ---------------------------------------------------------------------------------------------

TEST(SummarizeContentStructure, FingerprintMembersInOrder) {
  EXPECT_EQ(
      summarize_content_structure(fixture("full.md")).dump(),
      R"({"scene_prompt_count":5,"dialogue_line_count":7,"has_title":true,"has_meta":true,"has_dialogue":true})");
  EXPECT_EQ(
      summarize_content_structure("").dump(),
      R"({"scene_prompt_count":0,"dialogue_line_count":0,"has_title":false,"has_meta":false,"has_dialogue":false})");
  // A Meta heading with only blank lines under it is no Meta.
  EXPECT_EQ(
      summarize_content_structure("## Meta\n \u3000\n\n## 对话脚本\n【男】[#指令]\n")["has_meta"],
      false);
  EXPECT_EQ(summarize_content_structure("## 对话脚本\n【男】[#指令]\n")["dialogue_line_count"], 1);
}

TEST(SummarizeContentStructure, CatchesARewriteThatLostScenes) {
  const std::string before = fixture("full.md");
  std::string after = before.substr(0, before.find("4. 文人在荒地上开垦"));
  EXPECT_EQ(summarize_content_structure(after)["scene_prompt_count"], 3);
  EXPECT_EQ(summarize_content_structure(after)["dialogue_line_count"],
            summarize_content_structure(before)["dialogue_line_count"]);
}

// ---------------------------------------------------------------------------------------------

TEST(ParseTopicRobustness, DamagedInputNeverThrows) {
  const std::string cases[] = {
      "# \xFF\xFE标题\n## 对话脚本\n【男\xC3】\xE4\xB8\n"s,
      "## 对话脚本\n【男】有\0空字符\n"s,
      "\r\r\r## Meta\r- 时长: 1\r",
      "## 图片提示词\n### 场景图\n" + std::string(2000, '*') + "\n1.",
      "## 对话脚本\n【男】[#" + std::string(5000, ' ') + "x",
      "\\",
      "#",
      "## Meta",
  };
  for (const auto& text : cases) {
    TopicData d;
    EXPECT_NO_THROW(d = parse(text, true));
    EXPECT_NO_THROW(summarize_content_structure(text).dump());
    for (const auto& line : d.dialogue)
      EXPECT_TRUE(line.text.find('\xFF') == std::string::npos);
  }
  EXPECT_EQ(parse("\r\r\r## Meta\r- 时长: 1\r").duration, "1");

  // A long run of blanks inside an unclosed instruction once cost time quadratic in its length.
  const std::string blanks(100000, ' ');
  const auto unclosed = parse("## 对话脚本\n【男】[#" + blanks + "x\n", true).dialogue;
  ASSERT_EQ(unclosed.size(), 1u);
  EXPECT_EQ(unclosed[0].text, "[#" + blanks + "x");
  const auto closed =
      parse("## 对话脚本\n【男】[#" + blanks + "轻声" + blanks + "]说\n", true).dialogue;
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0], (DialogueLine{"男", "说", "轻声"}));
  const TopicData damaged = parse(std::string("# \xFF标题\n## 对话脚本\n【男】\xE4\xB8好\n"));
  EXPECT_EQ(damaged.title, "\uFFFD标题");
  ASSERT_EQ(damaged.dialogue.size(), 1u);
  EXPECT_EQ(damaged.dialogue[0].text, "\uFFFD\uFFFD好");
}

} // namespace
} // namespace tellvane::authoring
