#include "pairing/pairing.h"

#include <utility>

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

// Invisible format characters (Unicode's Cf): bidirectional overrides and isolates, zero-width
// characters, the byte order mark, tags. Kept, they make the name shown differ from the name
// sent (an override turns "ann\u202emoc.elgoog@" into what looks like another address).
constexpr std::pair<char32_t, char32_t> kFormat[] = {
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
    {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};

// Dropped from the name: C1 controls and format characters.
bool invisible(char32_t cp) {
  if (cp >= 0x80 && cp <= 0x9F) {
    return true;
  }
  for (auto [lo, hi] : kFormat) {
    if (cp >= lo && cp <= hi) {
      return true;
    }
  }
  return false;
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
    if (invisible(r.cp)) {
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
