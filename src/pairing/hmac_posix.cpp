/*
 * Implements the handshake MAC helpers with OpenSSL, each call standing alone with no state kept
 * between them.
 */
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>

#include "pairing/hmac.h"

namespace brellox::pairing {

Result<std::string> hmacSHA256(std::string_view key, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  size_t n = 0;
  unsigned char* r = EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
                               reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                               out.data(), out.size(), &n);
  // The buffer has room for OpenSSL's largest digest, so the length is checked to keep the promise
  // of exactly 32 bytes.
  if (r == nullptr || n != 32) {
    return Fail("pairing: HMAC failed");
  }
  return std::string(reinterpret_cast<const char*>(out.data()), n);
}

bool equalConstantTime(std::string_view a, std::string_view b) {
  // Unequal sizes stop here, before CRYPTO_memcmp could read past the shorter view.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void wipe(std::string& s) {
  OPENSSL_cleanse(s.data(), s.size());
}

}  // namespace brellox::pairing
