#pragma once

// Whole-file reads and atomic whole-file replacement. A reader never sees half a file: every
// replacement is written beside the target and renamed over it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tellvane::files {

namespace fs = std::filesystem;

// The file's bytes, or nothing when it is missing or unreadable.
std::optional<std::string> read_text(const fs::path& path);

// Writes `content` to a temporary file in the target's folder, flushes it and renames it over
// `path`. The folder is created when missing. `mode` sets the new file's permissions (for
// example 0600 for secrets). Throws tellvane::Error when the file cannot be written.
void write_atomic(const fs::path& path, std::string_view content,
                  std::optional<fs::perms> mode = {});

// Removes, anywhere below `folder`, the temporaries of replacements whose writer no longer runs:
// what a process killed half-way through a write leaves behind. Returns how many were removed.
std::size_t remove_unfinished_writes(const fs::path& folder);

// True when the folder is missing or has no entries.
bool is_missing_or_empty_dir(const fs::path& path);

// Copies each entry of `from` that does not exist yet in `to`; folders recursively, files with
// their permissions and times. Throws std::filesystem::filesystem_error on failure.
void copy_missing_entries(const fs::path& from, const fs::path& to);

// A private file or folder under the system's temporary folder, removed (recursively) when it
// goes out of scope. Throws tellvane::Error when it cannot be created.
class TempPath {
public:
  static TempPath file(const std::string& suffix);
  static TempPath folder(const std::string& prefix);
  ~TempPath();
  TempPath(TempPath&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempPath(const TempPath&) = delete;
  TempPath& operator=(const TempPath&) = delete;
  TempPath& operator=(TempPath&&) = delete;
  const fs::path& path() const { return path_; }

private:
  explicit TempPath(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

// Expands a leading "~" to $HOME.
fs::path expand_user(const std::string& path);

} // namespace tellvane::files
