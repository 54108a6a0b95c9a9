#pragma once

#include <filesystem>
#include <string>

namespace tellvane::testing {

// A fresh folder under the system temp folder, removed with everything in it at the end.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

private:
  std::filesystem::path path_;
};

// Writes a file, creating its folders.
void write_file(const std::filesystem::path& path, const std::string& content);
std::string read_file(const std::filesystem::path& path);

// A minimal valid channel folder <root>/<key> with the given manifest text.
void make_channel(const std::filesystem::path& root, const std::string& key,
                  const std::string& manifest = R"({"release_tags": "#t"})");

} // namespace tellvane::testing
