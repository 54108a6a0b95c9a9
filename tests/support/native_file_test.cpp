/*
 * Tests NativeFile and its companion helpers with Unicode names in a temporary directory:
 * creating, reading at offsets, replacing with given times, refusing links, and opening C streams.
 * Failures show up as a false result with errno set. Each test then checks the disk through
 * independent readers.
 */
#include "common/temp_dir.h"
#include "support/files.h"
#include "support/native_file.h"

#include <cerrno>
#include <fstream>
#include <gtest/gtest.h>

namespace tellvane::files {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Names as users give them: Chinese, full-width punctuation, a space, a character beyond the
// Basic Multilingual Plane. Each must name one and the same file however the program reaches it.
TEST(NativeFile, Utf8NamesReachTheSameFileEveryWay) {
  TempDir dir;
  for (const std::string name : {"模板文件", "科技 前沿（第2期）.md", "🔥爆款选题.txt"}) {
    const fs::path path = dir.path() / name;
    // The name is then checked through the path, a directory listing, read_text and an ifstream,
    // which must all see the same bytes.
    auto file = NativeFile::open(path, NativeFile::Mode::create_new);
    ASSERT_TRUE(file) << name;
    ASSERT_TRUE(file->write_all(name));
    ASSERT_TRUE(file->close());

    EXPECT_EQ(path.filename().string(), name);
    bool listed = false;
    for (const auto& entry : fs::directory_iterator(dir.path()))
      listed = listed || entry.path().filename().string() == name;
    EXPECT_TRUE(listed) << name;
    EXPECT_EQ(read_text(path), name);
    std::ifstream stream(path, std::ios::binary);
    std::string through_stream;
    std::getline(stream, through_stream);
    EXPECT_EQ(through_stream, name);
  }
}

TEST(NativeFile, CreatingANewFileNeverTouchesOneThatExists) {
  TempDir dir;
  const fs::path path = dir / "已存在.txt";
  testing::write_file(path, "原来的内容");
  errno = 0;
  // create_new fails with EEXIST rather than truncating, and the old content stays.
  EXPECT_FALSE(NativeFile::open(path, NativeFile::Mode::create_new));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(testing::read_file(path), "原来的内容");
}

TEST(NativeFile, ReadsAtOffsetsAndReportsStatus) {
  TempDir dir;
  const fs::path path = dir / "数据.bin";
  testing::write_file(path, "0123456789");
  auto file = NativeFile::open(path, NativeFile::Mode::read);
  ASSERT_TRUE(file);
  char buffer[4] = {};
  // read_at returns the count actually read: four from offset 6, two at 8 where only "89" remain,
  // and zero at the end of the 10-byte file.
  EXPECT_EQ(file->read_at(6, buffer, sizeof buffer), 4);
  EXPECT_EQ(std::string(buffer, 4), "6789");
  EXPECT_EQ(file->read_at(8, buffer, sizeof buffer), 2);
  EXPECT_EQ(file->read_at(10, buffer, sizeof buffer), 0);
  // Positional reads leave the position of sequential ones alone.
  EXPECT_EQ(file->read(buffer, 3), 3);
  EXPECT_EQ(std::string(buffer, 3), "012");
  const auto status = file->status();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->regular);
  // status reports a regular file holding the 10 bytes written.
  EXPECT_EQ(status->size, 10u);
  EXPECT_FALSE(NativeFile::open(dir / "不存在.bin", NativeFile::Mode::read));
}

TEST(NativeFile, ReplacingTruncatesAndKeepsTheTimesItIsGiven) {
  TempDir dir;
  const fs::path path = dir / "副本.txt";
  testing::write_file(path, "一段很长的旧内容");
  auto file = NativeFile::open(path, NativeFile::Mode::replace);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->write_all("新"));
  // 1.6e9 seconds expressed in nanoseconds, the unit that modified_time_ns reports back.
  const std::int64_t modified = 1'600'000'000LL * 1'000'000'000;
  ASSERT_TRUE(file->set_times(modified, modified));
  ASSERT_TRUE(file->close());
  EXPECT_EQ(testing::read_file(path), "新");
  // The times were set before close, and reading them after close shows closing did not overwrite
  // them.
  EXPECT_EQ(modified_time_ns(path), modified);
}

TEST(NativeFile, ReplacingRefusesToWriteThroughALink) {
  TempDir dir;
  testing::write_file(dir / "别处.txt", "不能被改");
  std::error_code ec;
  fs::create_symlink(dir / "别处.txt", dir / "链接.txt", ec);
  if (ec) GTEST_SKIP() << "this system does not let us make a link: " << ec.message();
  errno = 0;
  EXPECT_FALSE(NativeFile::open(dir / "链接.txt", NativeFile::Mode::replace));
  // The open reports ELOOP because the final component is a symbolic link, and the link's target
  // keeps its content.
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(testing::read_file(dir / "别处.txt"), "不能被改");
}

TEST(NativeFile, StreamsOpenChineseNames) {
  TempDir dir;
  const fs::path path = dir / "日志 文件.log";
  std::FILE* out = open_stream(path, "ab");
  // open_stream takes an fopen-style mode: "ab" creates the file and appends in binary.
  ASSERT_NE(out, nullptr);
  std::fputs("第一行\n", out);
  std::fclose(out);
  EXPECT_EQ(testing::read_file(path), "第一行\n");
}

} // namespace
} // namespace tellvane::files
