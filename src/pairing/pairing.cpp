#include "pairing/pairing.h"

#include "base/random.h"
#include "base/text.h"
#include "pairing/hmac.h"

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
  auto mac = hmacSHA256(*key, *data);
  wipe(*key);
  if (!mac) {
    return std::unexpected(mac.error());
  }
  return Base64Encode(*mac, B64::URLRaw);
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
  return equalConstantTime(got, *want);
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
