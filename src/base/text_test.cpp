#include "base/text.h"

#include <gtest/gtest.h>

namespace brellox {
namespace {

TEST(Text, Quote) {
  struct Case {
    std::string in, want;
  };
  for (const auto& c : std::vector<Case>{
           {"abc", R"("abc")"},
           {"a\"b\\c", R"("a\"b\\c")"},
           {"line\nnext\t", R"("line\nnext\t")"},
           {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
           {"h\xC3\xA9llo", "\"h\xC3\xA9llo\""},
           {"\xE2\x80\xA8", R"("\u2028")"},
           {"\xff", R"("\xff")"},
       }) {
    EXPECT_EQ(Quote(c.in), c.want) << c.in;
  }
}

TEST(Text, TrimSplitJoinReplace) {
  EXPECT_EQ(TrimSpace("  \t a b \n"), "a b");
  EXPECT_EQ(TrimSpace("\xC2\xA0x\xC2\xA0"), "x");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimRight("abc==", "="), "abc");
  EXPECT_EQ(Split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(Join({"a", "b", "c"}, ":"), "a:b:c");
  EXPECT_EQ(ReplaceAll("a\nb\nc", "\n", " "), "a b c");
  EXPECT_EQ(ToLower("PaTh"), "path");
}

TEST(Text, DecodeRune) {
  std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xC3";
  std::vector<size_t> lens;
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    lens.push_back(r.len);
    i += r.len;
  }
  EXPECT_EQ(lens, (std::vector<size_t>{1, 2, 3, 4, 1}));
  EXPECT_FALSE(DecodeRune("\xED\xA0\x80", 0).valid);  // surrogate
  EXPECT_FALSE(DecodeRune("\xC0\x80", 0).valid);      // overlong
}

}  // namespace
}  // namespace brellox
