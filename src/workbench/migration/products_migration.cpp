#include "workbench/migration/products_migration.h"

#include "storage/config.h"
#include "support/native_file.h"

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tellvane::workbench {

namespace fs = std::filesystem;

namespace {

// Large videos would otherwise move the progress figure in one jump after minutes of silence.
constexpr std::size_t COPY_CHUNK = std::size_t{4} * 1024 * 1024;

// A step of the move that failed: what it was doing, and why.
class MoveFailure : public std::runtime_error {
public:
  MoveFailure(std::string what_failed, const std::string& reason)
      : std::runtime_error(reason), what_failed(std::move(what_failed)) {}
  std::string what_failed;
};

[[noreturn]] void fail(std::string what_failed, const fs::path& path, std::error_code ec) {
  throw MoveFailure(std::move(what_failed), path.string() + ": " + ec.message());
}

[[noreturn]] void fail_errno(std::string what_failed, const fs::path& path) {
  fail(std::move(what_failed), path, std::error_code(errno, std::generic_category()));
}

struct Copy {
  MigrationState& state;
  const std::atomic<bool>& stop;
  std::vector<char> buffer = std::vector<char>(COPY_CHUNK);

  void check_stop() const {
    if (stop) throw MoveFailure("迁移已中止", "程序正在退出");
  }

  // Reports exactly `size` bytes for the file, the size read before the copy, so that the
  // figure ends at the total announced when the move started even if a file changed meanwhile.
  void file(const fs::path& from, const fs::path& to, std::uintmax_t size) {
    using files::NativeFile;
    auto in = NativeFile::open(from, NativeFile::Mode::read);
    if (!in) fail_errno("无法读取文件", from);
    const auto info = in->status();
    if (!info) fail_errno("无法读取文件", from);
    // No blocking on a named pipe left at the destination (it would hold the move for good) and
    // no writing through a link to a file somewhere else.
    auto out = NativeFile::open(to, NativeFile::Mode::replace, fs::perms(0600));
    if (!out) fail_errno("无法写入文件", to);
    const auto written = out->status();
    if (!written) fail_errno("无法写入文件", to);
    if (!written->regular) throw MoveFailure("无法写入文件", to.string() + ": 不是普通文件");

    std::uintmax_t reported = 0;
    for (;;) {
      check_stop();
      const std::int64_t n = in->read(buffer.data(), buffer.size());
      if (n < 0) fail_errno("无法读取文件", from);
      if (n == 0) break;
      if (!out->write_all(std::string_view(buffer.data(), static_cast<std::size_t>(n))))
        fail_errno("无法写入文件", to);
      const auto step = std::min<std::uintmax_t>(static_cast<std::uintmax_t>(n), size - reported);
      if (step > 0) state.add_copied_bytes(step);
      reported += step;
    }
    if (!out->set_permissions(info->permissions)) fail_errno("无法设置文件权限", to);
    if (!out->set_times(info->accessed_ns, info->modified_ns)) fail_errno("无法设置文件时间", to);
    // Some file systems report a failed write only when the file is closed.
    if (!out->close()) fail_errno("无法写入文件", to);
    if (reported < size) state.add_copied_bytes(size - reported);
  }

  void folder(const fs::path& to) {
    std::error_code ec;
    fs::create_directories(to, ec);
    if (ec || !fs::is_directory(to, ec))
      fail("无法创建目录", to, ec ? ec : std::make_error_code(std::errc::not_a_directory));
  }

  void link(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    if (fs::symlink_status(to, ec).type() != fs::file_type::directory) fs::remove(to, ec);
    fs::copy_symlink(from, to, ec);
    if (ec) fail("无法复制链接", to, ec);
  }

  // Copies every folder, file and link below `source`; named pipes, sockets and devices are no
  // topic files and are left out. An unreadable folder fails the copy rather than being passed
  // over: the old folder is deleted afterwards.
  void tree(const fs::path& source, const fs::path& destination) {
    folder(destination);
    std::vector<std::pair<fs::path, fs::path>> folders{{source, destination}};
    std::error_code ec;
    fs::recursive_directory_iterator it(source, ec);
    if (ec) fail("无法读取目录", source, ec);
    for (fs::recursive_directory_iterator end; it != end;) {
      check_stop();
      const fs::path from = it->path();
      const fs::path to = destination / from.lexically_relative(source);
      const auto type = it->symlink_status(ec).type();
      if (ec) fail("无法读取文件", from, ec);
      if (type == fs::file_type::symlink) {
        link(from, to);
      } else if (type == fs::file_type::directory) {
        folder(to);
        folders.emplace_back(from, to);
      } else if (type == fs::file_type::regular) {
        const auto size = it->file_size(ec);
        file(from, to, ec ? 0 : size);
      }
      it.increment(ec);
      if (ec) fail("无法读取目录", from, ec);
    }
    // Last, so that a folder without write permission did not stop its own contents.
    for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) {
      const auto perms = fs::status(folder->first, ec).permissions();
      if (!ec) fs::permissions(folder->second, perms, ec);
      const auto time = fs::last_write_time(folder->first, ec);
      if (!ec) fs::last_write_time(folder->second, time, ec);
    }
  }
};

} // namespace

FolderStats folder_stats(const fs::path& folder) {
  FolderStats stats;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return stats;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code entry_ec;
    if (!it->is_regular_file(entry_ec) || entry_ec) continue;
    const auto size = it->file_size(entry_ec);
    if (entry_ec) continue;
    ++stats.files;
    stats.bytes += size;
  }
  return stats;
}

std::uintmax_t free_bytes(const fs::path& folder) {
  std::error_code ec;
  const fs::path probe = fs::exists(folder, ec) ? folder : folder.parent_path();
  const auto info = fs::space(probe, ec);
  return ec ? 0 : info.available;
}

bool is_within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue; // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

void move_products(MigrationState& state, const fs::path& source, const fs::path& destination,
                   const std::atomic<bool>& stop) {
  const auto phase = [&](const char* text) { state.update(Json{{"phase", text}}); };
  const auto failed = [&](const std::string& message) {
    state.update(Json{{"status", "error"}, {"phase", ""}, {"message", message}});
  };
  try {
    std::error_code ec;
    const bool source_exists = fs::exists(source, ec);
    // Taking an unreadable folder for a missing one would switch the pointer away from the data.
    if (ec) fail("无法读取目录", source, ec);
    if (source_exists) {
      phase("正在复制产物到新位置 …");
      Copy{state, stop}.tree(source, destination);
      phase("正在校验复制结果 …");
      const FolderStats from = folder_stats(source);
      const FolderStats to = folder_stats(destination);
      if (to.files < from.files || to.bytes < from.bytes) {
        failed(fmt::format("复制结果校验不通过（源 {} 个文件 / {} 字节，目标 {} 个文件 / {} "
                           "字节）。原数据未做任何改动，请检查目标盘空间后重试。",
                           from.files, from.bytes, to.files, to.bytes));
        return;
      }
    }
    if (stop) throw MoveFailure("迁移已中止", "程序正在退出");

    phase("正在写入新位置配置 …");
    try {
      config::write_products_override(destination);
    } catch (const std::exception& e) {
      throw MoveFailure("无法写入新位置配置", e.what());
    }

    std::string warning;
    if (source_exists) {
      phase("正在清理旧目录 …");
      fs::remove_all(source, ec);
      if (ec)
        warning = fmt::format("（旧目录未能完全删除：{}，可稍后手动删除 {}）", ec.message(),
                              source.string());
    }
    state.update(
        Json{{"status", "done"},
             {"phase", ""},
             {"needs_restart", true},
             {"message", fmt::format("迁移完成{}。请重启程序后新位置才会全面生效。", warning)}});
  } catch (const MoveFailure& e) {
    failed(fmt::format("迁移失败：{}: {}。原数据未受影响。", e.what_failed, e.what()));
  } catch (const std::exception& e) {
    failed(fmt::format("迁移失败：意外错误: {}。原数据未受影响。", e.what()));
  }
}

} // namespace tellvane::workbench
