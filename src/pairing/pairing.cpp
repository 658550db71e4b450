#include "pairing/pairing.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>

#include "base/random.h"
#include "base/text.h"

namespace brellox::pairing {
namespace {

constexpr size_t kMinProfile = 16;
constexpr size_t kMaxProfile = 64;
constexpr size_t kMaxUser = 254;

bool urlChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

bool allURLChars(std::string_view s) {
  for (char c : s) {
    if (!urlChar(c)) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool ValidProfile(std::string_view id) {
  return id.size() >= kMinProfile && id.size() <= kMaxProfile && allURLChars(id);
}

Result<std::string> decode32(std::string_view text) {
  // The alphabet check refuses "=" padding, which the decoder alone would not notice.
  if (text.empty() || !allURLChars(text)) {
    return Fail("not base64url");
  }
  auto raw = Base64Decode(text, B64::URLRaw);
  if (!raw) {
    return std::unexpected(raw.error());
  }
  if (raw->size() != 32) {
    return Fail("not 32 bytes");
  }
  return raw;
}

Result<std::string> NewChallenge() {
  auto raw = RandomBytes(32);
  if (!raw) {
    return std::unexpected(raw.error());
  }
  return Base64Encode(*raw, B64::URLRaw);
}

Result<std::string> MAC(std::string_view secret, std::string_view challenge) {
  auto key = decode32(secret);
  if (!key) {
    return std::unexpected(key.error());
  }
  auto data = decode32(challenge);
  if (!data) {
    return std::unexpected(data.error());
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  size_t n = 0;
  unsigned char* r = EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key->data(),
                               key->size(), reinterpret_cast<const unsigned char*>(data->data()),
                               data->size(), out.data(), out.size(), &n);
  OPENSSL_cleanse(key->data(), key->size());
  if (r == nullptr || n != 32) {
    return Fail("pairing: HMAC failed");
  }
  return Base64Encode(std::string_view(reinterpret_cast<const char*>(out.data()), n), B64::URLRaw);
}

bool Verify(std::string_view secret, std::string_view challenge, std::string_view mac) {
  auto want = MAC(secret, challenge);
  if (!want) {
    return false;
  }
  std::string_view got = TrimRight(mac, "=");
  if (got.size() != want->size()) {
    return false;
  }
  return CRYPTO_memcmp(got.data(), want->data(), got.size()) == 0;
}

std::string CleanUser(std::string_view text) {
  std::string mapped;
  mapped.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    Rune r = DecodeRune(text, i);
    i += r.len;
    if (r.cp < 0x20 || r.cp == 0x7F || r.cp == 0x2028 || r.cp == 0x2029) {
      mapped += ' ';
      continue;
    }
    AppendRune(mapped, r.cp);
  }
  std::string_view trimmed = TrimSpace(mapped);
  size_t end = 0;
  for (size_t count = 0; end < trimmed.size() && count < kMaxUser; count++) {
    end += DecodeRune(trimmed, end).len;
  }
  return std::string(trimmed.substr(0, end));
}

}  // namespace brellox::pairing
