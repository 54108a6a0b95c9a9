#pragma once

// A file reached through the system's own descriptor, for what the stream library cannot do:
// create a file that must not exist yet, read at an offset from several threads at once, flush
// to the disk, refuse to write through a link, copy permissions and times. Failures come back as
// errno values on every system (the Windows half translates), so that write_error and the
// messages built from std::generic_category read the same everywhere.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string_view>

namespace tellvane::files {

namespace fs = std::filesystem;

struct NativeStatus {
  bool regular = false;
  std::uint64_t size = 0;
  fs::perms permissions = fs::perms::none;
  // Nanoseconds since the Unix epoch.
  std::int64_t accessed_ns = 0;
  std::int64_t modified_ns = 0;
};

class NativeFile {
public:
  enum class Mode {
    read,
    // A new file; fails with EEXIST when the name is taken.
    create_new,
    // Created or truncated, never through a symbolic link at the name (ELOOP) and never blocking
    // on something that is not a file; the caller checks status().regular.
    replace,
  };

  // The file, or nothing with errno telling why. `permissions` apply to a created file (the
  // process's umask narrows them where there is one).
  static std::optional<NativeFile> open(const fs::path& path, Mode mode,
                                        fs::perms permissions = fs::perms(0666));

  NativeFile(NativeFile&& other) noexcept;
  NativeFile& operator=(NativeFile&& other) noexcept;
  NativeFile(const NativeFile&) = delete;
  NativeFile& operator=(const NativeFile&) = delete;
  ~NativeFile(); // closes, ignoring failures: call close() where they matter

  // Bytes read, 0 at the end, -1 with errno on failure.
  std::int64_t read(char* out, std::size_t size);
  // The same from `offset`, leaving the position alone; safe from several threads at once.
  std::int64_t read_at(std::uint64_t offset, char* out, std::size_t size);
  // False with errno when not every byte could be written.
  bool write_all(std::string_view bytes);
  std::optional<NativeStatus> status() const;
  // Exactly these permissions, whatever the umask (where the system has permission bits).
  bool set_permissions(fs::perms permissions);
  bool set_times(std::int64_t accessed_ns, std::int64_t modified_ns);
  // Everything written is on the disk.
  bool sync();
  // False with errno when the system reports a failure, which some file systems only do here.
  // Later calls do nothing.
  bool close();

private:
  explicit NativeFile(int descriptor) : descriptor_(descriptor) {}
  int descriptor_ = -1;
  // Where read() goes on, where the system's positional reads move its own position (Windows).
  std::uint64_t read_position_ = 0;
};

// The C library's stream for the file, opened as std::fopen's `mode` says ("ab", "rb", …) and not
// inherited by child processes; nullptr with errno on failure.
std::FILE* open_stream(const fs::path& path, const char* mode);

// When the file or folder was created, in seconds since the Unix epoch; where the system does not
// keep that, when its status last changed; 0 when it cannot be read.
double creation_time(const fs::path& path);

// The last modification in nanoseconds since the Unix epoch; 0 when it cannot be read.
std::int64_t modified_time_ns(const fs::path& path);

} // namespace tellvane::files
