#include "support/native_file.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <io.h>
#include <string>
#include <utility>
#include <windows.h>

namespace tellvane::files {

namespace {

// Windows counts file times in 100 ns steps from 1601.
constexpr std::int64_t FILETIME_TO_UNIX_100NS = 116'444'736'000'000'000;

std::int64_t unix_ns(const FILETIME& t) {
  const std::int64_t ticks = (static_cast<std::int64_t>(t.dwHighDateTime) << 32) |
                             static_cast<std::int64_t>(t.dwLowDateTime);
  return (ticks - FILETIME_TO_UNIX_100NS) * 100;
}

FILETIME filetime_of(std::int64_t ns) {
  const std::int64_t ticks = ns / 100 + FILETIME_TO_UNIX_100NS;
  FILETIME t{};
  t.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFF);
  t.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(ticks) >> 32);
  return t;
}

// The errno a caller of the POSIX half would have seen.
int errno_of(DWORD error) {
  switch (error) {
  case ERROR_FILE_NOT_FOUND:
  case ERROR_PATH_NOT_FOUND:
  case ERROR_INVALID_NAME:
    return ENOENT;
  case ERROR_FILE_EXISTS:
  case ERROR_ALREADY_EXISTS:
    return EEXIST;
  case ERROR_ACCESS_DENIED:
  case ERROR_SHARING_VIOLATION:
  case ERROR_LOCK_VIOLATION:
    return EACCES;
  case ERROR_DISK_FULL:
  case ERROR_HANDLE_DISK_FULL:
    return ENOSPC;
  case ERROR_FILENAME_EXCED_RANGE:
    return ENAMETOOLONG;
  case ERROR_NOT_ENOUGH_MEMORY:
  case ERROR_OUTOFMEMORY:
    return ENOMEM;
  default:
    return EIO;
  }
}

bool fail(DWORD error = ::GetLastError()) {
  errno = errno_of(error);
  return false;
}

HANDLE handle_of(int descriptor) {
  return reinterpret_cast<HANDLE>(::_get_osfhandle(descriptor));
}

} // namespace

std::optional<NativeFile> NativeFile::open(const fs::path& path, Mode mode, fs::perms permissions) {
  DWORD access = GENERIC_WRITE;
  DWORD disposition = CREATE_ALWAYS;
  int flags = _O_BINARY | _O_NOINHERIT;
  switch (mode) {
  case Mode::read:
    access = GENERIC_READ;
    disposition = OPEN_EXISTING;
    flags |= _O_RDONLY;
    break;
  case Mode::create_new:
    disposition = CREATE_NEW;
    flags |= _O_WRONLY;
    break;
  case Mode::replace: {
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(path, ec))) {
      errno = ELOOP;
      return std::nullopt;
    }
    flags |= _O_WRONLY;
    break;
  }
  }
  // Others may read, write and rename or delete the file meanwhile, as on POSIX: a video that is
  // being streamed to the browser must not keep the pipeline from replacing it.
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  const DWORD attributes = (permissions & fs::perms::owner_write) == fs::perms::none
                               ? FILE_ATTRIBUTE_READONLY
                               : FILE_ATTRIBUTE_NORMAL;
  HANDLE handle = ::CreateFileW(path.c_str(), access, share, nullptr, disposition,
                                mode == Mode::read ? FILE_ATTRIBUTE_NORMAL : attributes, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    fail();
    return std::nullopt;
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), flags);
  if (fd < 0) {
    const int saved = errno;
    ::CloseHandle(handle);
    errno = saved;
    return std::nullopt;
  }
  return NativeFile(fd);
}

// A read at an offset moves the handle's own position on Windows, so sequential reads keep
// theirs and read at it.
std::int64_t NativeFile::read(char* out, std::size_t size) {
  const std::int64_t got = read_at(read_position_, out, size);
  if (got > 0) read_position_ += static_cast<std::uint64_t>(got);
  return got;
}

std::int64_t NativeFile::read_at(std::uint64_t offset, char* out, std::size_t size) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFF);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  if (!::ReadFile(handle_of(descriptor_), out, want, &got, &at)) {
    if (::GetLastError() == ERROR_HANDLE_EOF) return 0;
    fail();
    return -1;
  }
  return got;
}

bool NativeFile::write_all(std::string_view bytes) {
  const HANDLE handle = handle_of(descriptor_);
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(handle, bytes.data(), chunk, &written, nullptr)) return fail();
    bytes.remove_prefix(written);
  }
  return true;
}

std::optional<NativeStatus> NativeFile::status() const {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle_of(descriptor_), &info)) {
    fail();
    return std::nullopt;
  }
  NativeStatus out;
  out.regular = (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
  out.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  out.permissions = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY)
                        ? fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read
                        : fs::perms(0666);
  out.accessed_ns = unix_ns(info.ftLastAccessTime);
  out.modified_ns = unix_ns(info.ftLastWriteTime);
  return out;
}

// Windows keeps no permission bits; access is the folder's ACL, which a new file inherits. Only
// the read-only attribute follows the owner's write bit.
bool NativeFile::set_permissions(fs::perms permissions) {
  FILE_BASIC_INFO info{};
  const HANDLE handle = handle_of(descriptor_);
  if (!::GetFileInformationByHandleEx(handle, FileBasicInfo, &info, sizeof info)) return fail();
  const bool read_only = (permissions & fs::perms::owner_write) == fs::perms::none;
  const DWORD attributes = read_only ? (info.FileAttributes | FILE_ATTRIBUTE_READONLY)
                                     : (info.FileAttributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
  if (attributes == info.FileAttributes) return true;
  info.FileAttributes = attributes ? attributes : FILE_ATTRIBUTE_NORMAL;
  return ::SetFileInformationByHandle(handle, FileBasicInfo, &info, sizeof info) ? true : fail();
}

bool NativeFile::set_times(std::int64_t accessed_ns, std::int64_t modified_ns) {
  const FILETIME accessed = filetime_of(accessed_ns);
  const FILETIME modified = filetime_of(modified_ns);
  return ::SetFileTime(handle_of(descriptor_), nullptr, &accessed, &modified) ? true : fail();
}

bool NativeFile::sync() {
  return ::FlushFileBuffers(handle_of(descriptor_)) ? true : fail();
}

bool NativeFile::close() {
  if (descriptor_ < 0) return true;
  return ::_close(std::exchange(descriptor_, -1)) == 0;
}

std::FILE* open_stream(const fs::path& path, const char* mode) {
  // "N": the runtime's flag for a handle that children do not inherit.
  const std::string narrow = std::string(mode) + "N";
  const std::wstring wide(narrow.begin(), narrow.end());
  return ::_wfopen(path.c_str(), wide.c_str());
}

double creation_time(const fs::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return 0.0;
  return static_cast<double>(unix_ns(data.ftCreationTime)) / 1e9;
}

} // namespace tellvane::files
