#include "storage/release_assets.h"
#include "support/error.h"
#include "support/files.h"
#include "support/json_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <random>
#include <thread>

namespace tellvane::storage {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Names = std::set<std::string>;
using Moves = std::vector<std::pair<std::string, std::string>>;

class ReleaseAssetsTest : public ::testing::Test {
protected:
  void SetUp() override {
    root_ =
        fs::temp_directory_path() / ("tellvane_release_" + std::to_string(std::random_device{}()));
    release_ = root_ / "主题" / "发布";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  void put(const fs::path& path, std::string_view content) { files::write_atomic(path, content); }
  std::optional<std::string> text(const fs::path& path) { return files::read_text(path); }
  fs::path marker() const { return release_ / ".user_assets.json"; }

  fs::path root_;
  fs::path release_;
};

TEST_F(ReleaseAssetsTest, ReadingTheMarker) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    Names marked;
  } cases[] = {
      {"missing", std::nullopt, {}},
      {"damaged", "{", {}},
      {"array", R"(["4比3横屏封面.png"])", {}},
      {"value kinds",
       R"({"a.png": "user", "b.png": "", "c.png": 0, "d.png": false, "e.png": null, "f.png": {}, "g.png": [1]})",
       {"a.png", "c.png", "d.png"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(marker(), ec);
    if (c.file) put(marker(), *c.file);
    EXPECT_EQ(read_user_assets(release_), c.marked);
  }
}

TEST_F(ReleaseAssetsTest, MarkAndClear) {
  mark_user_asset(release_, "其他.png"); // only the three cover names are ever marked
  EXPECT_FALSE(fs::exists(release_));

  mark_user_asset(release_, "3比4竖屏封面.png"); // creates the release folder
  mark_user_asset(release_, "4比3横屏封面.png");
  EXPECT_EQ(text(marker()),
            "{\n  \"3比4竖屏封面.png\": \"user\",\n  \"4比3横屏封面.png\": \"user\"\n}\n");
  EXPECT_EQ(read_user_assets(release_), (Names{"3比4竖屏封面.png", "4比3横屏封面.png"}));

  clear_user_asset(release_, "3比4竖屏封面.png");
  EXPECT_EQ(read_user_assets(release_), (Names{"4比3横屏封面.png"}));
  clear_user_asset(release_, "4比3横屏封面.png");
  EXPECT_FALSE(fs::exists(marker())); // the last entry takes the file with it

  // Clearing a name that is not there leaves the file as it was, even a damaged one.
  put(marker(), "{broken");
  clear_user_asset(release_, "4比3横屏封面.png");
  EXPECT_EQ(text(marker()), "{broken");
}

TEST_F(ReleaseAssetsTest, MarkingFromSeveralTasksLosesNothing) {
  // The covers step records its three covers from parallel tasks.
  std::vector<std::thread> tasks;
  for (auto name : USER_ASSET_NAMES)
    tasks.emplace_back([this, name] {
      for (int i = 0; i < 30; ++i) {
        mark_user_asset(release_, name);
        clear_user_asset(release_, name);
        mark_user_asset(release_, name);
      }
    });
  for (auto& t : tasks)
    t.join();
  EXPECT_EQ(read_user_assets(release_).size(), 3u);
}

TEST_F(ReleaseAssetsTest, LegacyFileNamesMoveUnlessTheCurrentOneExists) {
  struct Case {
    const char* name;
    std::vector<std::string> present; // files in the release folder before
    Moves moved;
    std::vector<std::string> after;
  } cases[] = {
      {"only legacy",
       {"横屏封面.png", "竖屏封面.png", "s_00.png"},
       {{"横屏封面.png", "4比3横屏封面.png"},
        {"竖屏封面.png", "3比4竖屏封面.png"},
        {"s_00.png", "16比9横屏封面.png"}},
       {"16比9横屏封面.png", "3比4竖屏封面.png", "4比3横屏封面.png"}},
      {"both present", {"横屏封面.png", "4比3横屏封面.png"}, {}, {"4比3横屏封面.png"}},
      {"nothing legacy", {"4比3横屏封面.png", "视频.mp4"}, {}, {"4比3横屏封面.png", "视频.mp4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(release_, ec);
    fs::create_directories(release_);
    for (const auto& f : c.present)
      put(release_ / f, f); // content names its origin
    EXPECT_EQ(migrate_legacy_release_filenames(release_), c.moved);
    std::vector<std::string> after;
    for (const auto& e : fs::directory_iterator(release_))
      after.push_back(e.path().filename().string());
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, c.after);
  }
  // A moved file keeps its bytes; a kept current file is not overwritten by the legacy one.
  fs::remove_all(release_);
  put(release_ / "竖屏封面.png", "legacy portrait");
  put(release_ / "横屏封面.png", "legacy landscape");
  put(release_ / "4比3横屏封面.png", "current landscape");
  migrate_legacy_release_filenames(release_);
  EXPECT_EQ(text(release_ / "3比4竖屏封面.png"), "legacy portrait");
  EXPECT_EQ(text(release_ / "4比3横屏封面.png"), "current landscape");

  EXPECT_THAT(migrate_legacy_release_filenames(root_ / "没有发布目录"), IsEmpty());
}

TEST_F(ReleaseAssetsTest, LegacyMarkerEntriesAreRenamed) {
  struct Case {
    std::string before;
    std::optional<std::string> after;
  } cases[] = {
      {R"({"横屏封面.png": "user", "4比3横屏封面.png": "user"})", R"({"4比3横屏封面.png":"user"})"},
      {R"({"s_00.png": "user", "竖屏封面.png": 1, "别的.png": "user"})",
       R"({"3比4竖屏封面.png":"1","16比9横屏封面.png":"user"})"},
      {R"({"4比3横屏封面.png": "", "横屏封面.png": "user"})", R"({"4比3横屏封面.png":""})"},
      // A null value is not an entry, so there is no legacy key to move and nothing is rewritten.
      {R"({"别的.png": "user", "横屏封面.png": null})",
       R"({"别的.png":"user","横屏封面.png":null})"},
      // Without a legacy key the marker is left alone, unknown names included.
      {R"({"别的.png": "user"})", R"({"别的.png":"user"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    std::error_code ec;
    fs::remove_all(release_, ec);
    put(marker(), c.before);
    migrate_legacy_release_filenames(release_);
    const auto written = json_file::read(marker());
    EXPECT_EQ(written ? std::optional<std::string>(written->dump()) : std::nullopt, c.after);
  }
}

TEST_F(ReleaseAssetsTest, MirrorCopiesImageAndRenamesPromptHeader) {
  const fs::path images = root_ / "主题" / "images";
  const fs::path source = images / "s_00.png";
  const fs::path destination = release_ / "16比9横屏封面.png";
  put(source, std::string("\x89PNG\r\n\x1a\n\0data", 13));
  put(images / "s_00.md", "# s_00.png 生图提示词\n\n宋代文人立于江边\n");

  mirror_png_with_prompt_sidecar(source, destination);
  EXPECT_EQ(text(destination), std::string("\x89PNG\r\n\x1a\n\0data", 13));
  EXPECT_EQ(text(release_ / "16比9横屏封面.md"),
            "# 16比9横屏封面.png 生图提示词\n\n宋代文人立于江边\n");

  // A prompt file written by hand keeps its first line.
  put(images / "s_00.md", "手写的提示词\n# s_00.png 生图提示词\n");
  mirror_png_with_prompt_sidecar(source, destination);
  EXPECT_EQ(text(release_ / "16比9横屏封面.md"), "手写的提示词\n# s_00.png 生图提示词\n");

  // The user's own image has no prompt: the old prompt beside the destination would lie about it.
  fs::remove(images / "s_00.md");
  put(source, "user upload");
  mirror_png_with_prompt_sidecar(source, destination);
  EXPECT_EQ(text(destination), "user upload");
  EXPECT_FALSE(fs::exists(release_ / "16比9横屏封面.md"));

  EXPECT_THROW(mirror_png_with_prompt_sidecar(images / "不存在.png", destination), Error);
  EXPECT_EQ(text(destination), "user upload");
}

} // namespace
} // namespace tellvane::storage
