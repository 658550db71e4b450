#include "pairing/pairing.h"

#include <gtest/gtest.h>

#include <string>

#include "base/random.h"

namespace brellox::pairing {
namespace {

// Worked out with openssl dgst -sha256 -mac HMAC over the bytes 0x20..0x3f keyed with 0x00..0x1f.
constexpr std::string_view kSecret = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
constexpr std::string_view kChallenge = "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8";
constexpr std::string_view kMAC = "YiFd573c6n4sQEf_a7lPjRgmL8iz82SBNLt9RBWP-E0";

TEST(ValidProfile, Cases) {
  struct {
    std::string id;
    bool valid;
  } cases[] = {
      {std::string(16, 'a'), true},  {std::string(64, 'Z'), true},
      {"Ab09_-Ab09_-Ab09", true},    {std::string(15, 'a'), false},
      {std::string(65, 'a'), false}, {"", false},
      {"aaaaaaaaaaaaaaa.", false},   {"../aaaaaaaaaaaaaaaa", false},
      {"aaaaaaaa/aaaaaaaaa", false}, {"aaaaaaaa\\aaaaaaaaa", false},
      {"aaaaaaaaaaaaaaaa ", false},  {std::string("aaaaaaaa\0aaaaaaaa", 17), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidProfile(c.id), c.valid) << c.id;
  }
}

TEST(Decode32, Cases) {
  struct {
    std::string text;
    std::string error;  // empty: decodes to 32 bytes
  } cases[] = {
      {std::string(kSecret), ""},
      {std::string(kSecret) + "=", "not base64url"},
      {"", "not base64url"},
      {"AAEC+wQF", "not base64url"},
      {"AAEC/wQF", "not base64url"},
      {std::string(kSecret.substr(0, 42)) + " ", "not base64url"},
      {std::string(kSecret) + "A", "not 32 bytes"},  // 44 characters: 33 bytes
      {"AAAA", "not 32 bytes"},
  };
  for (const auto& c : cases) {
    auto r = decode32(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().Text();
      std::string want;
      for (int i = 0; i < 32; i++) {
        want += static_cast<char>(i);
      }
      EXPECT_EQ(*r, want);
      continue;
    }
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Text(), c.error) << c.text;
  }
  // 45 characters cannot be Base64 at all: the decoder's own error comes back unchanged.
  auto r = decode32(std::string(kSecret) + "AA");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            Base64Decode(std::string(kSecret) + "AA", B64::URLRaw).error().Text());
}

TEST(NewChallenge, FreshUnpaddedBase64url) {
  auto a = NewChallenge();
  auto b = NewChallenge();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 43u);
  EXPECT_TRUE(decode32(*a));
  EXPECT_NE(*a, *b);
}

TEST(MAC, KnownAnswerAndBadInput) {
  auto m = MAC(kSecret, kChallenge);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(*m, kMAC);

  auto badSecret = MAC("AAAA", kChallenge);
  ASSERT_FALSE(badSecret);
  EXPECT_EQ(badSecret.error().Text(), "not 32 bytes");
  auto badChallenge = MAC(kSecret, std::string(kChallenge) + "=");
  ASSERT_FALSE(badChallenge);
  EXPECT_EQ(badChallenge.error().Text(), "not base64url");
}

TEST(Verify, Cases) {
  std::string wrongChar(kMAC);
  wrongChar[10] = wrongChar[10] == 'A' ? 'B' : 'A';
  struct {
    std::string secret, challenge, mac;
    bool ok;
  } cases[] = {
      {std::string(kSecret), std::string(kChallenge), std::string(kMAC), true},
      {std::string(kSecret), std::string(kChallenge), std::string(kMAC) + "=", true},
      {std::string(kSecret), std::string(kChallenge), std::string(kMAC) + "===", true},
      {std::string(kSecret), std::string(kChallenge), wrongChar, false},
      {std::string(kSecret), std::string(kChallenge), std::string(kMAC.substr(0, 42)), false},
      {std::string(kSecret), std::string(kChallenge), std::string(kMAC) + "A", false},
      {std::string(kSecret), std::string(kChallenge), "", false},
      {std::string(kChallenge), std::string(kSecret), std::string(kMAC), false},
      {"bad", std::string(kChallenge), std::string(kMAC), false},
      {std::string(kSecret), "", std::string(kMAC), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Verify(c.secret, c.challenge, c.mac), c.ok) << c.mac;
  }
}

TEST(CleanUser, Cases) {
  std::string long300(300, 'x');
  long300[0] = 'a';
  // 300 two-byte characters: the cut counts code points, not bytes.
  std::string wide;
  for (int i = 0; i < 300; i++) {
    wide += "\xC3\xA9";  // é
  }
  std::string wide254;
  for (int i = 0; i < 254; i++) {
    wide254 += "\xC3\xA9";
  }
  struct {
    std::string in, want;
  } cases[] = {
      {"ann@example.com", "ann@example.com"},
      {long300, "a" + std::string(253, 'x')},
      {std::string(254, 'y'), std::string(254, 'y')},
      {wide, wide254},
      {"ann\nsmith", "ann smith"},
      {"  ann\r\n", "ann"},
      {"a\tb\x7F"
       "c",
       "a b c"},
      {std::string("a\0b", 3), "a b"},
      {"a\xE2\x80\xA8"
       "b\xE2\x80\xA9"
       "c",
       "a b c"},  // U+2028, U+2029
      // Dropped, so the name shown is the name sent: a right-to-left override, C1 controls
      // (NEL, CSI), zero-width characters, a byte order mark, a tag character.
      {"ann\u202emoc.elgoog@", "annmoc.elgoog@"},
      {"a\u0085b\u009bc", "abc"},
      {"\u200bann\u200d\u2066x\u2069\ufeff\U000E0041", "annx"},
      {" \u202e ann", "ann"},
      {"\n\t ", ""},
      {"", ""},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},  // a stray byte becomes U+FFFD
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CleanUser(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace brellox::pairing
