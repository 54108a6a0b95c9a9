/*
 * Provides file helpers built on std::filesystem and NativeFile: a read that returns nothing on
 * failure, whole-file replacement through a temporary that is synced and then renamed over its
 * target, a sweep that deletes temporaries whose writer has died, copying that keeps entries
 * already present, home expansion, and temporary files and folders removed when their owner is
 * destroyed. write_atomic names its temporaries ".<target>.tmp-<pid>-<random>", and
 * remove_unfinished_writes parses that same pattern back to find the writer, so the two must
 * change together.
 */
#include "support/files.h"

#include "support/error.h"
#include "support/native_file.h"
#include "support/process.h"
#include "support/write_errors.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>

namespace tellvane::files {

std::optional<std::string> read_text(const fs::path& path) {
  std::error_code ec;
  // A directory or a missing path gives nothing rather than an empty string, so callers can tell
  // absence from an empty file.
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return content;
  } catch (const std::exception&) {
    return std::nullopt; // the stream library reports some read errors by throwing
  }
}

namespace {

std::string random_suffix() {
  // Each thread seeds its own generator once, so concurrent callers share no state.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::to_string(rng());
}

[[noreturn]] void fail_write(const fs::path& path, int err) {
  throw write_error("写入文件失败：", path, err);
}

} // namespace

void write_atomic(const fs::path& path, std::string_view content, std::optional<fs::perms> mode) {
  // A bare name such as "a.json" has no parent, so the temporary goes in the current folder,
  // keeping the rename within one directory.
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::error_code ec;
  // Errors are ignored here; a folder that still does not exist shows up as the failed open below.
  fs::create_directories(dir, ec);
  // The writer's process id in the name tells a later sweep whether the write may still finish.
  const fs::path tmp = dir / ("." + path.filename().string() + ".tmp-" +
                              std::to_string(current_process_id()) + "-" + random_suffix());
  // create_new refuses a name that already exists, so a temporary left behind by another writer is
  // never reused.
  auto file = NativeFile::open(tmp, NativeFile::Mode::create_new, mode.value_or(fs::perms(0666)));
  if (!file) fail_write(path, errno);
  const auto give_up = [&] {
    // errno is saved first because close and remove may overwrite it before the error is reported.
    const int err = errno;
    file->close();
    std::error_code ignored;
    fs::remove(tmp, ignored);
    fail_write(path, err);
  };
  // The umask must not widen or narrow a secret's mode.
  if (mode) file->set_permissions(*mode);
  // The content is synced before the rename, so the target is never switched to a file whose data
  // is still being written.
  if (!file->write_all(content) || !file->sync() || !file->close()) give_up();
  // If the rename fails the temporary is removed, and the rename's own error is reported, not the
  // removal's.
  fs::rename(tmp, path, ec);
  if (ec) {
    fs::remove(tmp, ec);
    fail_write(path, ec.value());
  }
}

namespace {

// The process that wrote `name` if it is the temporary of a whole-file replacement
// (".<target>.tmp-<pid>-<n>"), otherwise nothing.
std::optional<pid_t> unfinished_write_owner(const std::string& name) {
  // For ".config.json.tmp-4182-99", rest is "4182-99" and the owner is 4182; "config.json.tmp-1-2"
  // fails the leading-dot test, and ".tmp-1-2" fails because the tag sits at position 0.
  if (name.empty() || name[0] != '.') return std::nullopt;
  const auto tag = name.rfind(".tmp-");
  if (tag == std::string::npos || tag == 0) return std::nullopt;
  const std::string rest = name.substr(tag + 5);
  const auto dash = rest.find('-');
  if (dash == std::string::npos || dash == 0 || dash + 1 == rest.size()) return std::nullopt;
  const auto all_digits = [](std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  const std::string pid = rest.substr(0, dash);
  // The nine-digit cap keeps stol and the cast to pid_t from overflowing.
  if (!all_digits(pid) || !all_digits(std::string_view(rest).substr(dash + 1)) || pid.size() > 9)
    return std::nullopt;
  return static_cast<pid_t>(std::stol(pid));
}

} // namespace

std::size_t remove_unfinished_writes(const fs::path& folder) {
  std::size_t removed = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    const auto owner = unfinished_write_owner(it->path().filename().string());
    // A temporary whose writer is still running is left alone, since its rename may yet follow.
    if (!owner || process_alive(*owner)) continue;
    std::error_code removal;
    if (fs::remove(it->path(), removal)) ++removed;
  }
  return removed;
}

bool is_missing_or_empty_dir(const fs::path& path) {
  std::error_code ec;
  // A missing path, a plain file, or a path whose status cannot be read all count as missing.
  if (!fs::is_directory(path, ec)) return true;
  // A directory_iterator that fails to open becomes the end iterator, so an unreadable folder also
  // counts as empty.
  return fs::directory_iterator(path, ec) == fs::directory_iterator();
}

void copy_missing_entries(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  for (const auto& entry : fs::directory_iterator(from)) {
    const fs::path target = to / entry.path().filename();
    // symlink_status does not follow links, so a dangling link at the target counts as present and
    // is left in place.
    if (fs::exists(fs::symlink_status(target))) continue;
    if (entry.is_directory()) {
      fs::copy(entry.path(), target, fs::copy_options::recursive);
    } else {
      fs::copy_file(entry.path(), target);
      fs::last_write_time(target, fs::last_write_time(entry.path()));
      fs::permissions(target, fs::status(entry.path()).permissions());
    }
  }
}

fs::path expand_user(const std::string& path) {
  // Only "~" and "~/…" expand; "~name/x" is returned unchanged. With HOME=/home/u, "~/a" becomes
  // /home/u/a, and "~" takes the empty rest after HOME.
  if (path == "~" || path.rfind("~/", 0) == 0) {
    const char* home = std::getenv("HOME");
    // USERPROFILE is the fallback when HOME is unset or empty; with neither, the path is returned
    // unexpanded.
    if (!home || !*home) home = std::getenv("USERPROFILE");
    if (home && *home) return fs::path(home) / path.substr(path.size() > 1 ? 2 : 1);
  }
  return fs::path(path);
}

// Names are taken with an exclusive create, so a name someone else chose first is never shared.
TempPath TempPath::file(const std::string& suffix) {
  const fs::path base = fs::temp_directory_path();
  // Only a name collision (EEXIST) is retried; any other failure ends the attempts at once and
  // throws.
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = base / ("tellvane-" + random_suffix() + suffix);
    // The opened handle is dropped at once; the empty owner-only file it created is what reserves
    // the name.
    if (NativeFile::open(candidate, NativeFile::Mode::create_new,
                         fs::perms::owner_read | fs::perms::owner_write))
      return TempPath(std::move(candidate));
    if (errno != EEXIST) break;
  }
  throw Error(ErrorKind::internal, "无法创建临时文件");
}

TempPath TempPath::folder(const std::string& prefix) {
  const fs::path base = fs::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = base / (prefix + random_suffix());
    std::error_code ec;
    // create_directory returns false without an error when the name already exists, which is what
    // lets the loop try another name.
    if (fs::create_directory(candidate, ec)) {
      fs::permissions(candidate, fs::perms::owner_all, ec);
      return TempPath(std::move(candidate));
    }
    if (ec) break;
  }
  throw Error(ErrorKind::internal, "无法创建临时目录");
}

TempPath::~TempPath() {
  if (path_.empty()) return;
  std::error_code ec;
  // remove_all handles a file and a folder alike; errors are ignored so that destruction never
  // throws.
  fs::remove_all(path_, ec);
}

} // namespace tellvane::files
