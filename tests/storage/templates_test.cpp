/*
 * Exercises the channel-template loader. scan_templates reads subfolders of a root that hold
 * manifest.json and prompt.md into ContentTemplate values. load_templates keeps that table in
 * process-wide state, which template_choices, get_template, template_keys and user_template_keys
 * read until reload_templates rescans the same root. The tests cover manifest defaults and
 * normalisation, the reasons printed for skipped folders, display order, fallback on an unknown
 * key and where background music is found.
 */
#include "common/temp_dir.h"
#include "storage/templates.h"

#include <chrono>
#include <cstdio>
#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <thread>

namespace tellvane::templates {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Makes a root with one channel folder and returns its parsed template. If the scan fails, it
// returns a default template so callers can still compare fields. The temporary root is deleted on
// return, so paths in the result may no longer exist.
ContentTemplate only_channel(const std::string& manifest) {
  TempDir root;
  testing::make_channel(root.path(), "ch", manifest);
  auto table = scan_templates(root.path());
  EXPECT_EQ(table.channels.size(), 1u) << manifest;
  return table.channels.empty() ? ContentTemplate{} : table.channels.front();
}

TEST(ChannelManifest, OnlyReleaseTagsGivesAllDefaults) {
  // Key, name and brand name all come from the folder name; a "key" field in the manifest does not
  // change them.
  auto t = only_channel(R"({"release_tags": "#a #b", "key": "ignored"})");
  EXPECT_EQ(t.key, "ch");
  EXPECT_EQ(t.name, "ch");
  EXPECT_EQ(t.brand_name, "ch");
  EXPECT_EQ(t.release_tags, "#a #b");
  EXPECT_EQ(t.cover_footnote_line_1, "内容基于公开资料整理");
  EXPECT_EQ(t.cover_footnote_line_2, "本视频由 AI 辅助生成");
  EXPECT_EQ(t.cover_style, "default");
  EXPECT_EQ(t.mode, "video");
  EXPECT_FALSE(t.is_article());
  EXPECT_TRUE(t.generate_cover_landscape);
  EXPECT_TRUE(t.generate_cover_portrait);
  EXPECT_FALSE(t.voice_mode || t.tts_speaker_1 || t.tts_speaker_2 || t.tts_random_order ||
               t.tts_action || t.tts_speech_rate || t.tts_engine || t.tts_voice_instruction ||
               t.bgm_path);
  EXPECT_EQ(t.prompt_path.filename(), "prompt.md");
}

// Each case adds one field to a manifest that already has the required release_tags, then reads
// back one normalised value.
TEST(ChannelManifest, FieldParsingTable) {
  struct Case {
    const char* extra;
    std::function<std::string(const ContentTemplate&)> read;
    const char* expected;
  };
  // %.17g shows the stored double exactly. The cases show the rate clamped to 0.8–2 (0.5 becomes
  // 0.8, printed 0.80000000000000004, and 3 becomes 2) and rounded to two places (1.234 becomes
  // 1.23). Text that is not a number, or a rate of 1.0, is left unset.
  auto rate = [](const ContentTemplate& t) {
    if (!t.tts_speech_rate) return std::string("unset");
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.17g", *t.tts_speech_rate);
    return std::string(buf);
  };
  // In the cases, 4 is rejected and stays unset, while 3 and the text "0" are kept.
  auto action = [](const ContentTemplate& t) {
    return t.tts_action ? std::to_string(*t.tts_action) : "unset";
  };
  const Case cases[] = {
      {R"("cover_footnote_line_1": "")", [](auto& t) { return t.cover_footnote_line_1; }, ""},
      {R"("cover_footnote_line_1": null)", [](auto& t) { return t.cover_footnote_line_1; }, ""},
      {R"("cover_footnote_line_2": "  留白  ")", [](auto& t) { return t.cover_footnote_line_2; },
       "  留白  "},
      {R"("tts_speech_rate": 3)", rate, "2"},
      {R"("tts_speech_rate": 0.5)", rate, "0.80000000000000004"},
      {R"("tts_speech_rate": 1.0)", rate, "unset"},
      {R"("tts_speech_rate": 1.234)", rate, "1.23"},
      {R"("tts_speech_rate": "1.234")", rate, "1.23"},
      {R"("tts_speech_rate": "fast")", rate, "unset"},
      {R"("tts_action": 4)", action, "unset"},
      {R"("tts_action": 3)", action, "3"},
      {R"("tts_action": "0")", action, "0"},
      {R"("generate_cover_portrait": "maybe")",
       [](auto& t) { return std::to_string(t.generate_cover_portrait); }, "1"},
      {R"("generate_cover_portrait": "否")",
       [](auto& t) { return std::to_string(t.generate_cover_portrait); }, "0"},
      {R"("generate_cover_landscape": false)",
       [](auto& t) { return std::to_string(t.generate_cover_landscape); }, "0"},
      {R"("cover_style": " Comic ")", [](auto& t) { return t.cover_style; }, "comic"},
      {R"("cover_style": "baroque")", [](auto& t) { return t.cover_style; }, "default"},
      {R"("mode": " ARTICLE ")", [](auto& t) { return t.mode; }, "article"},
      {R"("mode": "podcast")", [](auto& t) { return t.mode; }, "video"},
      {R"("voice_mode": "Dual")", [](auto& t) { return t.voice_mode.value_or("unset"); }, "dual"},
      {R"("tts_speaker_1": "   ")", [](auto& t) { return t.tts_speaker_1.value_or("unset"); },
       "unset"},
      {R"("tts_random_order": "YES")",
       [](auto& t) { return t.tts_random_order ? std::to_string(*t.tts_random_order) : "unset"; },
       "1"},
      {R"("tts_engine": "SeedTTS")", [](auto& t) { return t.tts_engine.value_or("unset"); },
       "seedtts"},
      {R"("name": "  甲频道  ")", [](auto& t) { return t.name; }, "甲频道"},
      {R"("release_tags": 12)", [](auto& t) { return t.release_tags; }, "12"},
  };
  for (const auto& c : cases) {
    std::string manifest = std::string(R"({"release_tags": "#t", )") + c.extra + "}";
    // Cases that set release_tags themselves replace the whole object, so the manifest never holds
    // the key twice.
    if (std::string(c.extra).rfind(R"("release_tags")", 0) == 0)
      manifest = std::string("{") + c.extra + "}";
    EXPECT_EQ(c.read(only_channel(manifest)), c.expected) << manifest;
  }
}

// Each broken folder is skipped. So are the hidden folder, the loose file and the folder without a
// manifest, which leaves "good" as the only channel.
TEST(ChannelScan, SkipsBrokenFoldersWithAReason) {
  TempDir root;
  testing::write_file(root / "no_prompt/manifest.json", R"({"release_tags": "#t"})");
  testing::make_channel(root.path(), "no_tags", R"({"name": "x"})");
  testing::make_channel(root.path(), "not_object", R"([1, 2])");
  testing::make_channel(root.path(), "broken", R"({"release_tags": )");
  testing::make_channel(root.path(), ".hidden");
  testing::write_file(root / "a_file.json", "{}");
  fs::create_directories(root / "no_manifest");
  testing::make_channel(root.path(), "good");

  ::testing::internal::CaptureStdout();
  auto table = scan_templates(root.path());
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(table.channels.size(), 1u);
  EXPECT_EQ(table.channels[0].key, "good");
  EXPECT_NE(out.find("：缺 prompt.md"), std::string::npos);
  EXPECT_NE(out.find("：缺字段 ['release_tags']"), std::string::npos);
  EXPECT_NE(out.find("：根节点不是对象"), std::string::npos);
  EXPECT_NE(out.find("：解析失败 "), std::string::npos);
}

TEST(ChannelScan, DisplayOrderPutsNewestUserChannelsFirstAndBuiltinsLast) {
  TempDir root;
  testing::make_channel(root.path(), "双人讲故事");
  testing::make_channel(root.path(), "older");
  // The pause gives the two user channels different times so "newer" sorts first. The two
  // Chinese-named folders are built-in keys and go last whatever their age.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  testing::make_channel(root.path(), "newer");
  testing::make_channel(root.path(), "单人图文");
  load_templates(root.path());
  std::vector<std::string> keys;
  for (const auto& c : template_choices())
    keys.push_back(c.key);
  ASSERT_EQ(keys.size(), 4u);
  EXPECT_EQ(keys[0], "newer");
  EXPECT_EQ(keys[1], "older");
  EXPECT_TRUE(is_builtin_template(keys[2]) && is_builtin_template(keys[3]));
  EXPECT_EQ(user_template_keys(), (std::vector<std::string>{"newer", "older"}));
}

TEST(ChannelLookup, UnknownKeyFallsBackToFirstKeyInCodePointOrder) {
  TempDir root;
  testing::make_channel(root.path(), "b");
  testing::make_channel(root.path(), "a");
  load_templates(root.path());

  ::testing::internal::CaptureStdout();
  // Keys compare by UTF-8 bytes, which is code-point order, so "a" is the fallback even though "b"
  // was made first. The warning lists the keys in that order.
  EXPECT_EQ(get_template("zzz").key, "a");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[templates] 未找到模板 'zzz'，退化到 'a'。可选: a, b\n");

  ::testing::internal::CaptureStdout();
  // An empty key falls back without printing, and so does a known key.
  EXPECT_EQ(get_template("").key, "a");
  EXPECT_EQ(get_template("b").key, "b");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << "known and empty keys print nothing";
}

TEST(ChannelLookup, EmptyTableFailsWithTheRootInTheMessage) {
  TempDir root;
  // An empty root loads an empty table, and any lookup then throws with the root's path in the
  // message.
  load_templates(root.path());
  try {
    get_template("x");
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "模板表为空：" + root.path().string() +
                                         " 下没有任何含 manifest.json + prompt.md 的子目录");
  }
}

TEST(ChannelLookup, ReloadSeesNewChannels) {
  TempDir root;
  testing::make_channel(root.path(), "a");
  load_templates(root.path());
  testing::make_channel(root.path(), "b");
  // The loaded table is a snapshot: "b" stays invisible until reload_templates scans the same root
  // again.
  EXPECT_EQ(template_keys().size(), 1u);
  reload_templates();
  EXPECT_EQ(template_keys(), (std::set<std::string>{"a", "b"}));
}

// resolve_topic_bgm prefers bgm.mp3 in the topic folder, then the channel's bgm_path, then
// nullopt. The topic folder does not need to exist.
TEST(ChannelMusic, TopicMusicWinsOverChannelMusic) {
  TempDir root;
  testing::make_channel(root / "模板文件", "ch");
  testing::write_file(root / "模板文件/ch/bgm.mp3", "x");
  auto channel = scan_templates(root / "模板文件").channels.at(0);
  ASSERT_TRUE(channel.bgm_path);
  EXPECT_EQ(resolve_topic_bgm(root / "topic", channel), channel.bgm_path);
  testing::write_file(root / "topic/bgm.mp3", "y");
  EXPECT_EQ(resolve_topic_bgm(root / "topic", channel), root / "topic/bgm.mp3");
  channel.bgm_path.reset();
  EXPECT_EQ(resolve_topic_bgm(root / "other", channel), std::nullopt);
}

} // namespace
} // namespace tellvane::templates
