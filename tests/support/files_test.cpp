/*
 * Runs each file helper against a fresh temporary directory. The JSON writes must have an exact
 * format, and damaged reads must fall back to an empty object. Atomic replacement must keep the
 * mode and clean up, leftover temporaries must be swept selectively, and copying must never
 * overwrite. Fixtures are made with the test helpers, and the directory is then inspected
 * directly.
 */
#include "common/temp_dir.h"
#include "support/error.h"
#include "support/files.h"
#include "support/json_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tellvane {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(JsonFile, WritesOrderedTwoSpaceUnescapedWithFinalNewline) {
  TempDir dir;
  Json value = Json::object();
  value["z"] = "中文";
  value["a"] = Json::array({1, 2});
  // The sub folder does not exist yet, so write has to create missing parent directories.
  json_file::write(dir / "sub/x.json", value);
  EXPECT_EQ(testing::read_file(dir / "sub/x.json"),
            "{\n  \"z\": \"中文\",\n  \"a\": [\n    1,\n    2\n  ]\n}\n");
}

TEST(JsonFile, DamagedMissingOrMistypedFilesReadAsEmptyObject) {
  TempDir dir;
  testing::write_file(dir / "broken.json", "{\"a\": ");
  testing::write_file(dir / "array.json", "[1, 2]");
  testing::write_file(dir / "bom.json", "\xEF\xBB\xBF{\"ok\": true}");
  testing::write_file(dir / "binary.json", std::string("\0\xff\xfe", 3));
  EXPECT_EQ(json_file::read_object(dir / "broken.json"), Json::object());
  EXPECT_EQ(json_file::read_object(dir / "array.json"), Json::object());
  EXPECT_EQ(json_file::read_object(dir / "missing.json"), Json::object());
  EXPECT_EQ(json_file::read_object(dir / "binary.json"), Json::object());
  // A leading UTF-8 byte order mark is skipped rather than making the whole file unreadable.
  EXPECT_EQ(json_file::read_object(dir / "bom.json")["ok"], true);
  fs::create_directory(dir / "folder.json");
  EXPECT_EQ(json_file::read_object(dir / "folder.json"), Json::object());
}

TEST(JsonFile, InvalidUtf8InStringsIsReplacedNotThrown) {
  Json value = {{"k", std::string("bad\xff")}};
  // Byte 0xff can never occur in UTF-8, yet dump must still succeed.
  EXPECT_NO_THROW(json_file::dump(value));
}

TEST(AtomicWrite, ReplacesWholeFileKeepsModeAndLeavesNoTemporaries) {
  TempDir dir;
  const auto target = dir / ".env";
  files::write_atomic(target, "A=1\n", fs::perms::owner_read | fs::perms::owner_write);
  files::write_atomic(target, "A=2\n", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(testing::read_file(target), "A=2\n");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // 0600 is owner read and write only, the permissions both writes passed.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path()))
    ++entries;
  // Only the target remains, so neither write left its temporary file behind.
  EXPECT_EQ(entries, 1);
}

TEST(AtomicWrite, FailedReplacementLeavesTargetAndNoTemporaries) {
  TempDir dir;
  // A folder in the way makes the final rename fail after the data was written.
  testing::write_file(dir / "target/keep.txt", "kept");
  EXPECT_THROW(files::write_atomic(dir / "target", "new"), Error);
  // The folder's contents are untouched, and the single remaining entry shows the attempt's
  // temporary was removed on failure.
  EXPECT_EQ(testing::read_file(dir / "target/keep.txt"), "kept");
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path()))
    ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(AtomicWrite, UnfinishedWritesOfEndedProcessesAreSweptAndNothingElse) {
  TempDir dir;
  // No process can have this id: it is above any system's limit.
  const std::string gone = "999999999";
  const std::string alive = std::to_string(::getpid());
  const std::vector<std::string> swept = {".content.md.tmp-" + gone + "-42",
                                          "images/.s_01.png.tmp-" + gone + "-7"};
  const std::vector<std::string> kept = {
      "content.md",
      ".content.md.tmp-" + alive + "-42", // a write that may still finish
      ".content.md.tmp-12345",            // not one of ours
      "content.md.tmp-" + gone + "-42",   // not hidden
      ".content.md.tmp-" + gone + "-",    // no number after the id
      ".content.md.tmp-x" + gone + "-42", // no id
      ".tmp-" + gone + "-42",             // no target
  };
  for (const auto& name : swept)
    testing::write_file(dir / name, "half");
  for (const auto& name : kept)
    testing::write_file(dir / name, "kept");
  // Only hidden names of the form .<target>.tmp-<pid>-<number> whose pid has no running process
  // are removed. The return is the count removed, here two. One of them is in a subfolder, so the
  // sweep descends.
  EXPECT_EQ(files::remove_unfinished_writes(dir.path()), swept.size());
  for (const auto& name : swept)
    EXPECT_FALSE(fs::exists(dir / name)) << name;
  for (const auto& name : kept)
    EXPECT_TRUE(fs::exists(dir / name)) << name;
  // A folder that does not exist removes nothing and is not an error.
  EXPECT_EQ(files::remove_unfinished_writes(dir / "missing"), 0u);
}

TEST(CopyMissingEntries, CopiesOnlyWhatIsNotThereYet) {
  TempDir dir;
  testing::write_file(dir / "from/a/inner.txt", "inner");
  testing::write_file(dir / "from/b.txt", "new b");
  testing::write_file(dir / "to/b.txt", "user b");
  files::copy_missing_entries(dir / "from", dir / "to");
  EXPECT_EQ(testing::read_file(dir / "to/a/inner.txt"), "inner");
  // b.txt already existed in the destination, so the user's copy wins; a/inner.txt was missing
  // along with its folder, and both were created.
  EXPECT_EQ(testing::read_file(dir / "to/b.txt"), "user b");
}

} // namespace
} // namespace tellvane
