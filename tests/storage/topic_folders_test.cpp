/*
 * Tests the on-disk layout of topics under a products folder. It covers the channel/topic path
 * with its images, audio and release subfolders, and the listing of topics that hold raw material
 * under registered channels, with a stamp that says whether a rescan is due. It also covers
 * inferring a topic's channel key and the scene-image bookkeeping driven by scene_timeline.json.
 * The TopicFoldersTest fixture gives each test its own random temporary root, removed afterwards.
 * One test instead loads the process configuration and exercises the short forms that use the
 * configured products folder and channel table.
 */
#include "common/temp_dir.h"
#include "storage/config.h"
#include "storage/project_file.h"
#include "storage/scene_timeline_file.h"
#include "storage/topic_folders.h"
#include "support/environment.h"
#include "support/error.h"
#include "support/files.h"

#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <random>

namespace tellvane::storage {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Strings = std::vector<std::string>;

class TopicFoldersTest : public ::testing::Test {
protected:
  // The random suffix keeps separate runs from sharing a root. products_ is not created here, so
  // tests can check which calls create folders.
  void SetUp() override {
    root_ =
        fs::temp_directory_path() / ("tellvane_topics_" + std::to_string(std::random_device{}()));
    fs::create_directories(root_);
    products_ = root_ / "产物";
  }
  void TearDown() override {
    // Errors are swallowed so a failed clean-up does not fail the test.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // Paths are relative to products_. The tests rely on write_atomic creating the missing parent
  // folders, since they write deep paths directly.
  void write(const fs::path& rel, std::string_view content = "x") {
    files::write_atomic(products_ / rel, content);
  }

  fs::path root_;
  fs::path products_;
};

// ---------------------------------------------------------------------------------------------

TEST_F(TopicFoldersTest, EnsureTopicDirsCreatesTheFourFoldersAndIsRepeatable) {
  EXPECT_EQ(topic_dir(products_, "苏轼", "青简人物志"), products_ / "青简人物志" / "苏轼");
  EXPECT_FALSE(fs::exists(products_)); // topic_dir creates nothing

  // The second round shows the call succeeds when every folder already exists.
  for (int round = 0; round < 2; ++round) {
    const TopicDirs dirs = ensure_topic_dirs(products_, "苏轼", "青简人物志");
    EXPECT_EQ(dirs.root, products_ / "青简人物志" / "苏轼");
    EXPECT_EQ(dirs.images, dirs.root / "images");
    EXPECT_EQ(dirs.audio, dirs.root / "audio");
    EXPECT_EQ(dirs.release, dirs.root / "发布");
    for (const auto& d : {dirs.root, dirs.images, dirs.audio, dirs.release})
      EXPECT_TRUE(fs::is_directory(d)) << d;
  }
}

TEST_F(TopicFoldersTest, EnsureTopicDirsReportsAFolderItCannotMake) {
  // A plain file sits where the channel folder should go, so the topic cannot be created under it
  // and Error is thrown.
  write("频道", "a file where the channel folder should be");
  EXPECT_THROW(ensure_topic_dirs(products_, "主题", "频道"), Error);
}

TEST_F(TopicFoldersTest, ListingKeepsOnlyTopicsWithRawMaterialUnderRegisteredChannels) {
  write("乙频道/b主题/content.md");
  write("乙频道/a主题/brief.md");
  write("乙频道/只有音乐/bgm.mp3");
  write("乙频道/空的/images/s_01.png");
  write("乙频道/.隐藏/content.md");
  write("乙频道/散落文件.md");
  write("乙频道/目录不是文件/content.md/inner.txt"); // "content.md" is a folder here
  write("甲频道/主题/content.md");
  write("未注册/主题/content.md");
  write(".trash/主题/content.md");

  // Only topics with content.md or brief.md as a regular file count. A topic with only bgm.mp3 or
  // images, a hidden topic, a loose file and a folder named content.md do not. Unregistered
  // channels are ignored, and so is ".trash" even though it is registered. A registered name with
  // no folder adds nothing.
  const auto projects = iter_topic_projects(products_, {"甲频道", "乙频道", ".trash", "没有目录"});
  std::vector<std::pair<std::string, std::string>> names;
  for (const auto& p : projects) {
    names.emplace_back(p.channel_key, p.topic_name);
    // Each project's root is products/channel/topic.
    EXPECT_EQ(p.root, products_ / p.channel_key / p.topic_name);
  }
  // Byte order of UTF-8 is code-point order: 乙 (U+4E59) before 甲 (U+7532), "a" before "b".
  EXPECT_THAT(names, ElementsAre(std::pair<std::string, std::string>{"乙频道", "a主题"},
                                 std::pair<std::string, std::string>{"乙频道", "b主题"},
                                 std::pair<std::string, std::string>{"甲频道", "主题"}));

  // A missing products folder and an empty channel list both give an empty listing.
  EXPECT_THAT(iter_topic_projects(root_ / "不存在", {"甲频道"}), IsEmpty());
  EXPECT_THAT(iter_topic_projects(products_, {}), IsEmpty());
}

// A scan's stamp holds while the folders it read stay as they were, and sees a topic folder
// added, material arriving in an empty topic folder and a channel folder made; folders changed
// moments before the scan are not trusted, their times being too coarse to tell.
TEST_F(TopicFoldersTest, AScanStampSeesTheChangesThatBringNewTopics) {
  write("甲频道/有文案/content.md");
  fs::create_directories(products_ / "甲频道/空的");
  const auto an_hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
  // Folders dated an hour back; false where folders' times cannot be set (Windows' runtime
  // sets the times of files only).
  auto age = [&] {
    // Stops at the first error, so the result says whether every folder got the old time.
    std::error_code ec;
    fs::last_write_time(products_, an_hour_ago, ec);
    for (const auto& entry : fs::recursive_directory_iterator(products_))
      if (!ec) fs::last_write_time(entry.path(), an_hour_ago, ec);
    return !ec;
  };
  // Scanning with a stamp records the folders read, so unchanged() can later say whether they
  // still look the same.
  auto scan = [&] {
    FolderStamp stamp;
    iter_topic_projects(products_, {"甲频道", "乙频道"}, {}, stamp);
    return stamp;
  };

  const auto fresh = scan();
  EXPECT_FALSE(fresh.unchanged()) << "just made: too recent to trust";

  const std::vector<std::pair<std::string, std::function<void()>>> changes = {
      {"nothing", [] {}},
      {"a new topic folder", [&] { fs::create_directories(products_ / "甲频道/新的"); }},
      {"material in the empty one", [&] { write("甲频道/空的/brief.md"); }},
      {"a new channel folder", [&] { fs::create_directories(products_ / "乙频道"); }},
      {"a file inside a topic with material", [&] { write("甲频道/有文案/images/s_01.png"); }},
  };
  // Each round first dates everything an hour back so the next scan trusts the times. Changes from
  // earlier rounds stay in place.
  for (const auto& [what, change] : changes) {
    // A skip rather than a failure, because the stamp cannot be tested where folder times cannot
    // be set.
    if (!age()) GTEST_SKIP() << "this system cannot date folders back";
    const auto stamp = scan();
    change();
    // Only changes that can bring a new topic make the stamp stale. A file added deeper inside a
    // topic that already has material cannot.
    const bool seen_as_same = what == "nothing" || what == "a file inside a topic with material";
    EXPECT_EQ(stamp.unchanged(), seen_as_same) << what;
  }
}

// ---------------------------------------------------------------------------------------------

class InferTemplateKeyTest : public TopicFoldersTest {
protected:
  // The channel table's lookup: a known key is itself, anything else falls back to the first.
  std::string resolve(std::string_view key) const {
    // Records every key looked up; lookups_ is mutable so this const method can append to it.
    lookups_.emplace_back(key);
    // An unknown key gets the set's first key, which is "a频道" because std::set orders by bytes.
    return keys_.count(std::string(key)) ? std::string(key) : *keys_.begin();
  }
  std::string infer(std::string_view topic, std::optional<std::string> override_key = {}) {
    // Passes the fixture's keys and resolve as the table lookup, in place of the loaded channel
    // table.
    return infer_template_key(products_, keys_, topic, override_key,
                              [this](std::string_view k) { return resolve(k); });
  }

  std::set<std::string> keys_ = {"a频道", "b频道", "c频道"};
  mutable Strings lookups_;
};

TEST_F(InferTemplateKeyTest, FirstMatchWins) {
  write("b频道/独有/brief.md");
  write("c频道/独有/.project.json", R"({"template": "a频道"})");
  write("c频道/只有清单/.project.json", R"({"topic_name": "只有清单", "template": "b频道"})");
  write("b频道/空模板/.project.json", R"({"template": "  "})");
  write("a频道/坏清单/.project.json", "{not json");
  write("b频道/坏清单/.project.json", R"(["not", "an", "object"])");
  write("c频道/坏清单/.project.json", R"({"template": "c频道"})");
  write("c频道/未知模板/.project.json", R"({"template": "已删除的频道"})");

  struct Case {
    std::string topic;
    std::optional<std::string> override_key;
    std::string expected;
  } cases[] = {
      {"独有", std::string("c频道"), "c频道"}, // explicit key first
      {"独有", std::string(" b频道 "), "b频道"},
      {"独有", std::string("不存在"), "a频道"}, // explicit but unknown: the table's fallback
      {"独有", std::string(""), "b频道"},       // empty override means none
      {"独有", std::nullopt, "b频道"},          // the folder with raw material beats a manifest
      {"只有清单", std::nullopt, "b频道"},
      {"空模板", std::nullopt, "b频道"}, // empty "template": the folder's own key
      {"坏清单", std::nullopt, "c频道"}, // unreadable manifests are skipped
      {"未知模板", std::nullopt, "a频道"},
      {"哪里都没有", std::nullopt, "a频道"},
  };
  // A trimmed, non-empty override is resolved directly. Otherwise, channels are searched in key
  // order and a folder with raw material wins over any manifest. Failing that, a readable
  // .project.json object with a non-blank template is resolved, and a blank template gives its own
  // folder's key. Unreadable manifests are skipped, and when nothing matches the table's fallback
  // is returned.
  for (const auto& c : cases)
    EXPECT_EQ(infer(c.topic, c.override_key), c.expected) << c.topic;
}

TEST_F(InferTemplateKeyTest, SameTopicUnderTwoChannelsWarnsAndTakesTheFirstKey) {
  write("c频道/同名/content.md");
  write("b频道/同名/brief.md");
  ::testing::internal::CaptureStdout();
  // Raw material lies under both c频道 and b频道; b频道 comes first in key order.
  const std::string key = infer("同名");
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(key, "b频道");
  EXPECT_EQ(printed, "[run] 警告: 多个模板目录下存在同名主题 '同名'，使用 'b频道'\n");
}

// ---------------------------------------------------------------------------------------------

// The short forms place topics in the products folder and channel table of this process.
TEST(TopicFoldersConfigured, ShortFormsUseTheProductsFolderInForce) {
  tellvane::testing::TempDir home;
  // Clears every settings variable so that only VIDEO_MAKER_HOME, pointing at a fresh home with
  // two channels, shapes the configuration.
  for (auto key : config::SETTINGS_KEYS)
    environment::unset(std::string(key));
  tellvane::testing::make_channel(home / "模板文件", "甲频道");
  tellvane::testing::make_channel(home / "模板文件", "乙频道");
  environment::set("VIDEO_MAKER_HOME", home.path().string());
  // Must follow the environment and channel setup, since the short forms below read what
  // config::load found.
  config::load();
  const fs::path products = config::locations().PRODUCTS_DIR;

  const TopicDirs dirs = ensure_topic_dirs("主题", "乙频道");
  EXPECT_EQ(dirs.root, products / "乙频道" / "主题");
  EXPECT_EQ(topic_dir("主题", "乙频道"), dirs.root);
  tellvane::testing::write_file(dirs.root / "brief.md", "素材");
  // Material under an unregistered channel folder is left out of the listing.
  tellvane::testing::write_file(products / "未注册" / "主题" / "brief.md", "素材");

  const auto projects = iter_topic_projects();
  ASSERT_EQ(projects.size(), 1u);
  EXPECT_EQ(projects[0], (TopicProject{"乙频道", "主题", dirs.root}));
  EXPECT_EQ(infer_template_key("主题"), "乙频道");
  // 乙 (U+4E59) sorts before 甲 (U+7532), so a topic found nowhere falls back to 乙频道.
  EXPECT_EQ(infer_template_key("别的主题"), "乙频道"); // the first channel in code-point order
  EXPECT_EQ(infer_template_key("主题", std::string("甲频道")), "甲频道");

  // The Tavily topic is stored lower-cased ("News" becomes "news") in .project.json, whose path is
  // returned.
  EXPECT_EQ(write_project_settings("主题", "乙频道", std::string("News")),
            dirs.root / ".project.json");
  EXPECT_EQ(project_tavily_topic("主题", "乙频道"), "news");
  // Recording a start leaves a timing record whose status reads "running".
  write_content_generate_started("主题", "乙频道", 5.0);
  EXPECT_EQ(read_content_generate_timing("主题", "乙频道")->value("status", ""), "running");
  EXPECT_EQ(read_project_manifest("主题", "乙频道").value("tavily_topic", ""), "news");
}

TEST(SceneImageName, TwoDigitsAtLeast) {
  EXPECT_EQ(scene_image_name(1), "s_01.png");
  EXPECT_EQ(scene_image_name(99), "s_99.png");
  // Past 99 the number simply gets a third digit.
  EXPECT_EQ(scene_image_name(100), "s_100.png");
}

// Fixed durations plus the given scenes in order, to be dumped as the file's text.
Json timeline_of(const std::vector<Json>& scenes) {
  Json t = {{"audio_duration_ms", 60000}, {"cover_duration_ms", 10000}, {"scenes", Json::array()}};
  for (const auto& s : scenes)
    t["scenes"].push_back(s);
  return t;
}

Json scene(int index, const std::string& prompt) {
  return {{"index", index}, {"prompt", prompt}};
}

TEST_F(TopicFoldersTest, ScenePromptsFromTimeline) {
  // The candidates are trimmed before comparing, so " 雨中街道 " matches the prompt "雨中街道".
  const Strings candidates = {"城市夜景", " 雨中街道 ", "清晨码头", "黄昏山路"};
  struct Case {
    const char* name;
    std::string file; // written verbatim; empty means no file
    std::optional<Strings> with_candidates;
    std::optional<Strings> without_candidates;
  } cases[] = {
      {"in index order, stripped",
       timeline_of({scene(2, " 清晨码头 "), scene(1, "城市夜景")}).dump(),
       Strings{"城市夜景", "清晨码头"}, Strings{"城市夜景", "清晨码头"}},
      {"index as text and missing index",
       timeline_of({{{"index", "3"}, {"prompt", "黄昏山路"}},
                    {{"prompt", "城市夜景"}},
                    scene(2, "雨中街道")})
           .dump(),
       Strings{"城市夜景", "雨中街道", "黄昏山路"}, Strings{"城市夜景", "雨中街道", "黄昏山路"}},
      {"a split scene repeats its candidate",
       timeline_of(
           {scene(1, "城市夜景"), scene(2, "雨中街道"), scene(3, "雨中街道"), scene(4, "黄昏山路")})
           .dump(),
       Strings{"城市夜景", "雨中街道", "雨中街道", "黄昏山路"},
       Strings{"城市夜景", "雨中街道", "雨中街道", "黄昏山路"}},
      {"reordered against the script",
       timeline_of({scene(1, "清晨码头"), scene(2, "城市夜景")}).dump(), std::nullopt,
       Strings{"清晨码头", "城市夜景"}},
      {"edited prompt", timeline_of({scene(1, "城市夜景（改）")}).dump(), std::nullopt,
       Strings{"城市夜景（改）"}},
      {"blank prompt", timeline_of({scene(1, "城市夜景"), scene(2, "  ")}).dump(), std::nullopt,
       std::nullopt},
      {"prompt not text", timeline_of({{{"index", 1}, {"prompt", 5}}}).dump(), std::nullopt,
       std::nullopt},
      {"scene not an object", timeline_of({scene(1, "城市夜景"), Json("s")}).dump(), std::nullopt,
       std::nullopt},
      {"no scenes", timeline_of({}).dump(), std::nullopt, std::nullopt},
      {"scenes not a list", R"({"scenes": {"1": "城市夜景"}})", std::nullopt, std::nullopt},
      {"damaged", R"({"scenes": [)", std::nullopt, std::nullopt},
      {"missing", "", std::nullopt, std::nullopt},
  };
  // Scenes are sorted by index, with a text index read as a number. With candidates, every trimmed
  // prompt must match a candidate in the same order; skipping candidates and repeating one for a
  // split scene are allowed. Without candidates, any non-blank text prompt passes. A single bad
  // scene, an empty list or an unreadable file gives nullopt.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = root_ / "scene_timeline.json";
    // Removed first so the "missing" case does not read a file left by the case before.
    fs::remove(file);
    if (!c.file.empty()) files::write_atomic(file, c.file);
    EXPECT_EQ(scene_prompts_from_timeline(file, candidates), c.with_candidates);
    EXPECT_EQ(scene_prompts_from_timeline(file), c.without_candidates);
  }
}

TEST_F(TopicFoldersTest, SceneImagesStatusCountsFromTimelineOrScript) {
  const fs::path images = root_ / "images";
  const fs::path timeline = root_ / "audio" / "scene_timeline.json";
  fs::create_directories(images);
  // s_00.png is written too but lies outside 1..12, so only s_01 to s_10 count and present_count
  // is 10.
  for (int n = 0; n <= 10; ++n)
    files::write_atomic(images / scene_image_name(n), "png");

  // No timeline: the script's own prompt count.
  SceneImagesStatus status = scene_images_status(images, timeline, 12, {});
  EXPECT_EQ(
      status.to_json().dump(),
      R"({"expected_count":12,"present_count":10,"missing":["s_11.png","s_12.png"],"complete":false})");

  // A timeline that still fits the script decides the count, even when it wants fewer images.
  const Strings candidates = {"甲", "乙", "丙"};
  // "甲" then "丙" follow the candidates' order, so the timeline decides a count of 2 although the
  // script expects 12.
  files::write_atomic(timeline, timeline_of({scene(1, "甲"), scene(2, "丙")}).dump());
  EXPECT_EQ(expected_scene_count(timeline, 12, candidates), 2);
  status = scene_images_status(images, timeline, 12, candidates);
  EXPECT_TRUE(status.complete);
  EXPECT_EQ(status.present_count, 2);
  EXPECT_THAT(status.missing, IsEmpty());

  // A stale timeline (the script changed) does not count.
  EXPECT_EQ(expected_scene_count(timeline, 3, {"新甲", "新乙", "新丙"}), 3);
  // A negative script count gives 0.
  EXPECT_EQ(expected_scene_count(timeline, -4, {"新甲"}), 0);
  // With no candidates at all the timeline cannot belong to the script either.
  EXPECT_EQ(expected_scene_count(timeline, 0, {}), 0);
}

TEST_F(TopicFoldersTest, MissingSceneImagesNeedRegularFiles) {
  const fs::path images = root_ / "images";
  fs::create_directories(images / "s_02.png"); // a folder is not an image
  files::write_atomic(images / "s_01.png", "png");
  files::write_atomic(images / "s_3.png", "png"); // one digit is not the name we look for
  // s_02.png is a folder and s_3.png lacks the second digit, so both s_02.png and s_03.png are
  // reported missing.
  EXPECT_THAT(missing_scene_image_names(images, 3), ElementsAre("s_02.png", "s_03.png"));
  EXPECT_THAT(missing_scene_image_names(images, 0), IsEmpty());
  EXPECT_THAT(missing_scene_image_names(root_ / "没有", 2), ElementsAre("s_01.png", "s_02.png"));

  fs::remove(images / "s_02.png");
  for (int n = 1; n <= 99; ++n)
    files::write_atomic(images / scene_image_name(n), "png");
  // With 1 to 99 present, only the three-digit names for 100 and 101 are missing.
  EXPECT_THAT(missing_scene_image_names(images, 101), ElementsAre("s_100.png", "s_101.png"));
}

} // namespace
} // namespace tellvane::storage
