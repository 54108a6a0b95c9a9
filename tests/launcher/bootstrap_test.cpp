#include "common/temp_dir.h"
#include "launcher/bootstrap.h"
#include "launcher/launcher_log.h"
#include "launcher/seeding.h"
#include "launcher/user_home.h"
#include "support/environment.h"
#include "support/time_util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace tellvane::launcher {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Points the default user home into a temporary data base and clears the explicit choices.
class HomeEnvironment : public ::testing::Test {
protected:
  void SetUp() override {
    saved_home_ = environment::get("VIDEO_MAKER_HOME");
    environment::unset("VIDEO_MAKER_HOME");
    environment::set("XDG_DATA_HOME", base_.path().string());
  }
  void TearDown() override {
    environment::unset("XDG_DATA_HOME");
    if (saved_home_) environment::set("VIDEO_MAKER_HOME", *saved_home_);
  }
  TempDir base_;
  std::optional<std::string> saved_home_;
};

TEST_F(HomeEnvironment, DefaultHomeTakesOverAFilledLegacyFolder) {
  testing::write_file(base_ / "Tellvane/.env", "A=1\n");
  fs::create_directories(base_ / "Telva"); // exists but empty
  EXPECT_EQ(resolve_user_home(std::nullopt), base_ / "Telva");
  EXPECT_EQ(testing::read_file(base_ / "Telva/.env"), "A=1\n");
  EXPECT_FALSE(fs::exists(base_ / "Tellvane"));
}

TEST_F(HomeEnvironment, NonEmptyNewHomeIsNeverReplaced) {
  testing::write_file(base_ / "Tellvane/.env", "OLD=1\n");
  testing::write_file(base_ / "Telva/.env", "NEW=1\n");
  resolve_user_home(std::nullopt);
  EXPECT_EQ(testing::read_file(base_ / "Telva/.env"), "NEW=1\n");
  EXPECT_TRUE(fs::exists(base_ / "Tellvane/.env"));
}

TEST_F(HomeEnvironment, ExplicitHomesNeverMigrate) {
  testing::write_file(base_ / "Tellvane/.env", "A=1\n");
  EXPECT_EQ(resolve_user_home((base_ / "mine").string()), base_ / "mine");
  environment::set("VIDEO_MAKER_HOME", (base_ / "from-env").string());
  EXPECT_EQ(resolve_user_home(std::nullopt), base_ / "from-env");
  EXPECT_TRUE(fs::is_directory(base_ / "from-env"));
  EXPECT_TRUE(fs::exists(base_ / "Tellvane/.env"));
  EXPECT_FALSE(fs::exists(base_ / "Telva"));
}

// The packaged ffmpeg wins over the machine's: the first place holding one goes first on PATH.
TEST(PackagedFfmpeg, FirstPlaceHoldingItGoesInFrontOfPath) {
  TempDir dir;
  const auto saved_path = environment::get("PATH");
  environment::set("PATH", "/usr/bin");
  fs::create_directories(dir / "bundle/ffmpeg/bin"); // empty: not a place with ffmpeg
  testing::write_file(dir / "bundle/_internal/ffmpeg/bin/ffmpeg", "");
  testing::write_file(dir / "resources/ffmpeg/bin/ffmpeg", "");
  const auto chosen =
      put_packaged_ffmpeg_on_path({dir / "bundle", dir / "bundle/_internal", dir / "resources"});
  const auto path_after = environment::get("PATH");
  const auto none = put_packaged_ffmpeg_on_path({dir / "bundle"});
  if (saved_path) environment::set("PATH", *saved_path);

  ASSERT_EQ(chosen, dir / "bundle/_internal/ffmpeg/bin");
  EXPECT_EQ(path_after, chosen->string() + environment::PATH_SEPARATOR + "/usr/bin");
  EXPECT_EQ(none, std::nullopt);
}

TEST(LauncherLog, OldDatedFilesAreDeletedOthersKept) {
  TempDir logs;
  const auto today = *time_util::parse_iso_date("2026-03-10");
  const char* names[] = {"launcher.log",
                         "launcher.log.2026-03-04",
                         "launcher.log.2026-03-03",
                         "launcher.log.2025-12-31.1",
                         "launcher.log.old",
                         "other.log.2020-01-01"};
  for (const char* name : names)
    testing::write_file(logs / name, "x");
  cleanup_old_logs(logs.path(), 7, today);
  EXPECT_TRUE(fs::exists(logs / "launcher.log"));
  EXPECT_TRUE(fs::exists(logs / "launcher.log.2026-03-04")) << "six days before today survives";
  EXPECT_FALSE(fs::exists(logs / "launcher.log.2026-03-03")) << "seven days before today goes";
  EXPECT_FALSE(fs::exists(logs / "launcher.log.2025-12-31.1"));
  EXPECT_TRUE(fs::exists(logs / "launcher.log.old"));
  EXPECT_TRUE(fs::exists(logs / "other.log.2020-01-01"));

  testing::write_file(logs / "launcher.log.2000-01-01", "x");
  cleanup_old_logs(logs.path(), 0, today);
  EXPECT_TRUE(fs::exists(logs / "launcher.log.2000-01-01")) << "retention 0 disables the clean-up";
}

TEST(Seeding, EnvIsCopiedByteForByteOnceAndKeptPrivate) {
  TempDir dir;
  const std::string example =
      "# 注释\nARK_API_KEY=\nFONT_PATH=/x.ttf\nFONT_BOLD_PATH=/y.ttf\nLAST=1";
  testing::write_file(dir / "res/.env.example", example);
  seed_env_file(dir / "home", {dir / "missing", dir / "res"}, false);
  EXPECT_EQ(testing::read_file(dir / "home/.env"), example);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "home/.env").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  testing::write_file(dir / "home/.env", "");
  seed_env_file(dir / "home", {dir / "res"}, false);
  EXPECT_EQ(testing::read_file(dir / "home/.env"), "")
      << "an existing .env, even empty, is never rewritten";
}

TEST(Seeding, FontLinesAreDroppedWhereFontsAreChosenAtRunTime) {
  TempDir dir;
  testing::write_file(dir / "res/.env.example",
                      "A=1\nFONT_PATH=/x\nFONT_BOLD_PATH=/y\n# FONT_PATH=kept\nB=2\n");
  seed_env_file(dir / "home", {dir / "res"}, true);
  EXPECT_EQ(testing::read_file(dir / "home/.env"), "A=1\n# FONT_PATH=kept\nB=2\n");
}

TEST(Seeding, WithoutAnExampleTheEnvHoldsOneComment) {
  TempDir dir;
  seed_env_file(dir / "home", {dir / "res"}, false);
  EXPECT_EQ(testing::read_file(dir / "home/.env"), "# Tellvane Studio\n");
}

TEST(Seeding, ChannelsAreCopiedOnlyIntoAnEmptyFolder) {
  TempDir dir;
  testing::make_channel(dir / "res/模板文件", "甲");
  testing::make_channel(dir / "res/模板文件", "乙");
  seed_templates(dir / "home", {dir / "res"});
  EXPECT_TRUE(fs::exists(dir / "home/模板文件/甲/prompt.md"));
  EXPECT_TRUE(fs::exists(dir / "home/模板文件/乙/manifest.json"));

  fs::remove_all(dir / "home/模板文件/乙");
  seed_templates(dir / "home", {dir / "res"});
  EXPECT_FALSE(fs::exists(dir / "home/模板文件/乙")) << "a non-empty folder is never topped up";
}

} // namespace
} // namespace tellvane::launcher
