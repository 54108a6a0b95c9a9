#pragma once

// A user home loaded as this process's configuration, pointed at one cloud simulator shared by
// the tests of a suite (its requests and faults are cleared before each test).

#include "common/capture.h"
#include "common/cloudsim.h"
#include "common/temp_dir.h"
#include "production/retry_budget.h"
#include "storage/config.h"
#include "support/environment.h"
#include "visuals/images/image_check.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>
#include <vips/vips.h>

namespace tellvane::visuals::testing {

namespace fs = std::filesystem;
using tellvane::testing::capture_output;
using tellvane::testing::Captured;
using tellvane::testing::CloudSim;
using tellvane::testing::TempDir;
using tellvane::testing::write_file;

inline constexpr const char* kArkKey = "ark-test-key";

// A small valid PNG, standing in for a picture the user dropped in or an earlier run made.
inline void write_png(const fs::path& path, int width = 64, int height = 36) {
  vips_init("test");
  VipsImage* image = nullptr;
  ASSERT_EQ(vips_black(&image, width, height, "bands", 3, nullptr), 0);
  fs::create_directories(path.parent_path());
  ASSERT_EQ(vips_pngsave(image, path.c_str(), nullptr), 0);
  g_object_unref(image);
}

// The first `keep` bytes of a file: a download cut short.
inline void truncate_file(const fs::path& path, std::uintmax_t keep) {
  fs::resize_file(path, keep);
}

class VisualsTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    sim_ = std::make_unique<CloudSim>();
    for (const auto& [name, value] : sim_->variables())
      environment::set(name, value);
  }
  static void TearDownTestSuite() { sim_.reset(); }

  void SetUp() override {
    sim_->reset();
    environment::set("VIDEO_MAKER_HOME", home_.path().string());
    tellvane::testing::make_channel(home_ / "模板文件", "视频频道");
    write_settings("");
  }

  // Every image key is written, because loading copies the file into the process environment,
  // where the previous test's values would otherwise linger.
  void write_settings(const std::string& extra) {
    write_file(home_ / ".env", std::string("ARK_API_KEY=") + kArkKey +
                                   "\nARK_IMAGE_MODEL=doubao-seedream-4-0-250828\n"
                                   "IMAGE_PROVIDER=ark\nAPIYI_API_KEY=\nSSY_API_KEY=\n"
                                   "APIYI_IMAGE_REPLACE_ARK=false\nGPT_IMAGE_CONCURRENCY=5\n"
                                   "ARK_IMAGE_WEB_SEARCH_COVER=false\n"
                                   "ARK_IMAGE_WEB_SEARCH_SCENE=false\n" +
                                   extra);
    config::load();
  }

  std::vector<Json> ark_requests() const { return sim_->requests_of("ark_images"); }
  std::vector<std::string> sent_prompts() const {
    std::vector<std::string> out;
    for (const auto& r : ark_requests())
      out.push_back(r["body"]["prompt"].get<std::string>());
    return out;
  }

  static inline std::unique_ptr<CloudSim> sim_;
  TempDir home_;
};

} // namespace tellvane::visuals::testing
