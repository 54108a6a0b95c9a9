/*
 * Swaps two paths in one system call where the platform has one: renameat2 with RENAME_EXCHANGE on
 * Linux, renamex_np with RENAME_SWAP on Apple systems, and false everywhere else.
 */
#include "articles/folder_exchange.h"

#include <cstdio>
#if defined(__linux__)
#include <fcntl.h>
#endif

namespace tellvane::articles {

bool exchange_folders(const std::filesystem::path& a, const std::filesystem::path& b) noexcept {
#if defined(__linux__)
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
#elif defined(__APPLE__)
  return ::renamex_np(a.c_str(), b.c_str(), RENAME_SWAP) == 0;
#else
  (void)a;
  (void)b;
  return false;
#endif
}

} // namespace tellvane::articles
