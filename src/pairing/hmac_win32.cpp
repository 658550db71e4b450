/*
 * Implements the handshake MAC helpers with Windows CNG. All MACs share one algorithm handle,
 * while each call creates and destroys its own keyed hash object.
 */
#include <windows.h>

#include <bcrypt.h>

#include <array>

#include "pairing/hmac.h"

namespace brellox::pairing {
namespace {

// Opened once; an algorithm handle may be shared by any number of threads.
BCRYPT_ALG_HANDLE hmacProvider() {
  // The static is initialised once even when threads race here, and its result, null included, is
  // kept for the life of the process.
  static BCRYPT_ALG_HANDLE alg = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr,
                                                    BCRYPT_ALG_HANDLE_HMAC_FLAG))) {
      return BCRYPT_ALG_HANDLE(nullptr);
    }
    return h;
  }();
  return alg;
}

PUCHAR bytes(std::string_view s) {
  // The API takes non-const pointers but only reads the key and the data.
  return reinterpret_cast<PUCHAR>(const_cast<char*>(s.data()));
}

}  // namespace

Result<std::string> hmacSHA256(std::string_view key, std::string_view data) {
  BCRYPT_ALG_HANDLE alg = hmacProvider();
  if (alg == nullptr) {
    return Fail("pairing: HMAC failed");
  }
  BCRYPT_HASH_HANDLE hash = nullptr;
  // Passing no object buffer makes CNG allocate the hash object itself; BCryptDestroyHash frees
  // it.
  if (!BCRYPT_SUCCESS(BCryptCreateHash(alg, &hash, nullptr, 0, bytes(key),
                                       static_cast<ULONG>(key.size()), 0))) {
    return Fail("pairing: HMAC failed");
  }
  std::array<UCHAR, 32> out{};
  bool ok = BCRYPT_SUCCESS(BCryptHashData(hash, bytes(data), static_cast<ULONG>(data.size()), 0)) &&
            BCRYPT_SUCCESS(BCryptFinishHash(hash, out.data(), static_cast<ULONG>(out.size()), 0));
  // Destroyed before ok is tested, so success and failure both release it.
  BCryptDestroyHash(hash);
  if (!ok) {
    return Fail("pairing: HMAC failed");
  }
  return std::string(reinterpret_cast<const char*>(out.data()), out.size());
}

bool equalConstantTime(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); i++) {
    // Differences accumulate without an early exit: 0x41 against 0x43 leaves 0x02, and later equal
    // bytes cannot clear it.
    diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

void wipe(std::string& s) {
  // The string keeps its length and holds zeros afterwards.
  SecureZeroMemory(s.data(), s.size());
}

}  // namespace brellox::pairing
