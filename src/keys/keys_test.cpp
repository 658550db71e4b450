#include "keys/keys.h"

#include <gtest/gtest.h>

#include "base/random.h"

namespace brellox::keys {
namespace {

TEST(PublicKey, BuiltInKeyDecodesTo32Bytes) {
  EXPECT_EQ(PublicKey().size(), 32u);
}

TEST(PublicKey, TextsThatAreNotA32ByteKeyGiveNothing) {
  std::string key32(32, '\x07');
  std::string b64 = Base64Encode(key32);
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"plain", b64, key32},
      {"line break and spaces around", "  " + b64 + "\r\n", key32},
      {"empty", "", ""},
      {"not base64", "not a key!", ""},
      {"url alphabet", Base64Encode(std::string(32, '\xfb'), B64::URL), ""},
      {"no padding", Base64Encode(key32, B64::StdRaw), ""},
      {"31 bytes", Base64Encode(std::string(31, 'k')), ""},
      {"33 bytes", Base64Encode(std::string(33, 'k')), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PublicKeyFrom(c.text), c.want) << c.name;
  }
}

}  // namespace
}  // namespace brellox::keys
