#include "support/write_errors.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace tellvane::files {

bool is_disk_full(int err) {
#if defined(EDQUOT)
  if (err == EDQUOT) return true;
#endif
  return err == ENOSPC; // Windows reports a quota as a full disk
}

Error write_error(std::string_view what, const std::filesystem::path& path, int err) {
  const std::string where = std::string(what) + path.string();
  // The writes that can fail this way all go to a temporary name first.
  if (is_disk_full(err))
    return Error(ErrorKind::unavailable,
                 where + "（磁盘空间不足，请清理磁盘空间后重试；原文件未改动）");
  if (err == EFBIG)
    return Error(
        ErrorKind::unavailable,
        where + "（文件超出系统允许的大小，请清理磁盘空间或放宽文件大小限制后重试；原文件未改动）");
  return Error(ErrorKind::internal, where + "（" + std::strerror(err) + "）");
}

} // namespace tellvane::files
