/*
 * Checks layout_for, which takes the executable's path and the compiled-in source root. From them
 * it decides whether the program runs packaged, where its bundle root is and, for an unpackaged
 * build, which folder holds its resources. The LayoutTest fixture plants one template manifest in
 * each candidate location of a temporary folder, so the layout chosen depends on which marker
 * files exist.
 */
#include "common/temp_dir.h"
#include "support/app_paths.h"

#include <gtest/gtest.h>

namespace tellvane::app_paths {
namespace {

using testing::TempDir;
using testing::write_file;

// The files that decide a layout: a source tree with its installer folder, an installed prefix,
// an unpacked copy (files beside the executable or in _internal/ there), and plain build folders
// inside and outside the source tree.
class LayoutTest : public ::testing::Test {
protected:
  void SetUp() override {
    // One marker per layout: the source tree's installer folder, an installed share folder, and an
    // unpacked copy with files beside the executable or under _internal.
    for (const char* marker : {"src/installer/模板文件/单人图文/manifest.json",
                               "prefix/share/tellvane/模板文件/单人图文/manifest.json",
                               "copy/模板文件/单人图文/manifest.json",
                               "frozen/_internal/模板文件/单人图文/manifest.json"})
      write_file(tmp / marker, "{}");
  }
  TempDir tmp;
};

TEST_F(LayoutTest, ResourcesAreFoundWhereverTheBuildFolderLives) {
  const fs::path src = tmp / "src";
  struct Case {
    const char* name;
    fs::path executable;
    fs::path source_root;
    bool packaged;
    fs::path bundle_root;
    std::optional<fs::path> resource_folder;
  };
  const Case cases[] = {
      {"build inside the source tree", src / "build/src/launcher/tellvane", src, false, src,
       src / "installer"},
      {"build beside the source tree (cmake -B ../build)", tmp / "build/src/launcher/tellvane", src,
       false, src, src / "installer"},
      {"installed copy, source tree still here", tmp / "prefix/bin/tellvane", src, true,
       tmp / "prefix/share/tellvane", std::nullopt},
      {"installed copy, source tree gone", tmp / "prefix/bin/tellvane", tmp / "gone", true,
       tmp / "prefix/share/tellvane", std::nullopt},
      {"unpacked copy, files beside it", tmp / "copy/tellvane", src, true, tmp / "copy",
       std::nullopt},
      {"unpacked copy, files in _internal", tmp / "frozen/tellvane", src, true, tmp / "frozen",
       std::nullopt},
      {"build moved to a machine without its source", tmp / "moved/tellvane", tmp / "gone", true,
       tmp / "moved", std::nullopt},
      {"no source root compiled in", tmp / "moved/tellvane", fs::path(), true, tmp / "moved",
       std::nullopt},
  };
  // An installed prefix or an unpacked copy is packaged even when the source tree is present. A
  // build folder, inside or beside the source tree, is unpackaged while the source root still
  // holds the installer folder. Failing both, the executable's own folder becomes a packaged
  // bundle root with no resource folder.
  for (const auto& c : cases) {
    const Layout layout = layout_for(c.executable, c.source_root);
    EXPECT_EQ(layout.packaged, c.packaged) << c.name;
    EXPECT_EQ(layout.bundle_root, c.bundle_root) << c.name;
    EXPECT_EQ(layout.resource_folder, c.resource_folder) << c.name;
  }
}

} // namespace
} // namespace tellvane::app_paths
