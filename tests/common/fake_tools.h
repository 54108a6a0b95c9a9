#pragma once

// Stand-in programs put in front of PATH for one test, and real media made with ffmpeg, for
// tests of code that runs outside programs.

#include "common/cloudsim.h"
#include "common/temp_dir.h"
#include "support/files.h"
#include "support/process.h"
#include "support/text.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace tellvane::testing {

// Each stand-in records its arguments, one per line, in <folder>/<name>.args, then runs `body`
// as a shell script ("$@" still holds the arguments).
class FakeTools {
public:
  FakeTools() {
    env_.set("PATH", dir_.path().string() + ":" + environment::get("PATH").value_or(""));
  }

  void add(const std::string& name, const std::string& body) {
    const std::filesystem::path script = dir_ / name;
    write_file(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + args_file(name).string() + "\"\n" +
                           body + "\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  }
  std::vector<std::string> args(const std::string& name) const {
    return text::split_lines(files::read_text(args_file(name)).value_or(""));
  }

private:
  std::filesystem::path args_file(const std::string& name) const { return dir_ / (name + ".args"); }
  TempDir dir_;
  ScopedEnv env_;
};

// Writes a tone of `seconds` as MP3 with real ffmpeg.
inline void make_tone(const std::filesystem::path& out, double seconds, int frequency = 440) {
  std::filesystem::create_directories(out.parent_path());
  auto result = run_capture(
      {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
       "sine=frequency=" + std::to_string(frequency) + ":duration=" + std::to_string(seconds),
       "-ar", "24000", "-c:a", "libmp3lame", "-b:a", "64k", out.string()},
      std::chrono::seconds(60));
  ASSERT_EQ(result.exit_code, 0) << result.err;
}

} // namespace tellvane::testing
