#include "support/native_file.h"

#include <chrono>
#include <utility>

namespace tellvane::files {

NativeFile::NativeFile(NativeFile&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)), read_position_(other.read_position_) {}

NativeFile& NativeFile::operator=(NativeFile&& other) noexcept {
  if (this != &other) {
    close();
    descriptor_ = std::exchange(other.descriptor_, -1);
    read_position_ = other.read_position_;
  }
  return *this;
}

NativeFile::~NativeFile() {
  close();
}

std::int64_t modified_time_ns(const fs::path& path) {
  std::error_code ec;
  const auto written = fs::last_write_time(path, ec);
  if (ec) return 0;
  const auto since_epoch = std::chrono::file_clock::to_sys(written).time_since_epoch();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
}

} // namespace tellvane::files
