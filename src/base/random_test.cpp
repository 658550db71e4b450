#include "base/random.h"

#include <gtest/gtest.h>

namespace brellox {
namespace {

TEST(Random, BytesDiffer) {
  auto a = RandomBytes(32), b = RandomBytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
}

TEST(Encoding, Base64Table) {
  struct Case {
    std::string in;
    B64 alpha;
    std::string want;
  };
  std::string bin("\xfb\xff\x01", 3);
  for (const auto& c : std::vector<Case>{
           {"", B64::Std, ""},
           {"f", B64::Std, "Zg=="},
           {"fo", B64::Std, "Zm8="},
           {"foo", B64::Std, "Zm9v"},
           {"f", B64::StdRaw, "Zg"},
           {bin, B64::Std, "+/8B"},
           {bin, B64::URL, "-_8B"},
           {bin + "x", B64::URLRaw, "-_8BeA"},
       }) {
    EXPECT_EQ(Base64Encode(c.in, c.alpha), c.want);
    auto d = Base64Decode(c.want, c.alpha);
    ASSERT_TRUE(d) << c.want;
    EXPECT_EQ(*d, c.in);
  }
  EXPECT_FALSE(Base64Decode("Zg", B64::Std));       // padding required
  EXPECT_FALSE(Base64Decode("Zg==", B64::URLRaw));  // padding refused
  EXPECT_FALSE(Base64Decode("+/8B", B64::URL));     // wrong alphabet
  EXPECT_FALSE(Base64Decode("Zh", B64::StdRaw));    // non-zero trailing bits
  EXPECT_FALSE(Base64Decode("Z", B64::StdRaw));
}

TEST(Encoding, Hex) {
  EXPECT_EQ(HexEncode(std::string("\x00\xab\xff", 3)), "00abff");
  EXPECT_EQ(*HexDecode("00ABff"), std::string("\x00\xab\xff", 3));
  EXPECT_FALSE(HexDecode("abc"));
  EXPECT_FALSE(HexDecode("zz"));
}

}  // namespace
}  // namespace brellox
