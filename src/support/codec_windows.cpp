#include "support/codec.h"
#include "support/error.h"

#include <stdexcept>
#include <windows.h>
// These need the types of windows.h before them.
#include <bcrypt.h>

namespace tellvane::codec {

namespace {

// An algorithm provider is costly to open and safe to share between threads: one each, kept.
BCRYPT_ALG_HANDLE provider_for(Digest algorithm) {
  static const BCRYPT_ALG_HANDLE sha1 = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    return BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA1_ALGORITHM, nullptr, 0))
               ? h
               : nullptr;
  }();
  static const BCRYPT_ALG_HANDLE sha256 = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    return BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0))
               ? h
               : nullptr;
  }();
  return algorithm == Digest::sha1 ? sha1 : sha256;
}

} // namespace

std::string digest(Digest algorithm, std::string_view bytes) {
  const BCRYPT_ALG_HANDLE provider = provider_for(algorithm);
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (!provider || !BCRYPT_SUCCESS(::BCryptCreateHash(provider, &hash, nullptr, 0, nullptr, 0, 0)))
    throw std::runtime_error("digest failed");
  std::string out(algorithm == Digest::sha1 ? 20 : 32, '\0');
  const bool done = BCRYPT_SUCCESS(::BCryptHashData(
                        hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())),
                        static_cast<ULONG>(bytes.size()), 0)) &&
                    BCRYPT_SUCCESS(::BCryptFinishHash(hash, reinterpret_cast<PUCHAR>(out.data()),
                                                      static_cast<ULONG>(out.size()), 0));
  ::BCryptDestroyHash(hash);
  if (!done) throw std::runtime_error("digest failed");
  return out;
}

std::string random_bytes(std::size_t count) {
  std::string out(count, '\0');
  const NTSTATUS status =
      ::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data()), static_cast<ULONG>(count),
                        BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (!BCRYPT_SUCCESS(status)) throw Error(ErrorKind::internal, "系统随机数源不可用");
  return out;
}

} // namespace tellvane::codec
