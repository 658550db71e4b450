/*
 * Checks the edges of parsing, ordering and finding versions with tables of inputs, and prints the
 * input of a row that fails.
 */
#include "version/version.h"

#include <gtest/gtest.h>

namespace brellox::version {
namespace {

using V = std::vector<int64_t>;

TEST(Version, Parse) {
  // The largest int64_t parses and the next number up is refused instead of wrapping. Leading
  // zeros vanish by value, so "01.002" gives 1 and 2.
  struct Case {
    std::string_view in;
    std::optional<V> want;
  } cases[] = {
      {"v2.1.300", V{2, 1, 300}},
      {"  2.1.300 \n", V{2, 1, 300}},
      {"2.1.300-beta+7", V{2, 1, 300}},
      {"2.1.300+build.5", V{2, 1, 300}},
      {"7", V{7}},
      {"1.2.3.4.5.6", V{1, 2, 3, 4, 5, 6}},
      {"01.002", V{1, 2}},
      {"9223372036854775807", V{9223372036854775807}},
      {"9223372036854775808", std::nullopt},
      {"2..1", std::nullopt},
      {"2.x.1", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"-1.2", std::nullopt},
      {"v", std::nullopt},
      {"vv1", std::nullopt},
      {"1.", std::nullopt},
      {".1", std::nullopt},
      {"1.2 beta", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Parse(c.in), c.want) << '"' << c.in << '"';
  }
}

TEST(Version, CompareAndAtLeast) {
  // atLeast is not simply cmp >= 0: "bogus" and "other" compare as 0, yet the first is not at
  // least the second. "1.10" above "1.9" shows that parts compare as numbers, not as text.
  struct Case {
    std::string_view a, b;
    int cmp;
    bool atLeast;
  } cases[] = {
      {"0.164.0", "0.164", 0, true},
      {"1.10", "1.9", 1, true},
      {"1.9", "1.10", -1, false},
      {"2.1.310", "2.1.300", 1, true},
      {"v2.1.300-beta", "2.1.300", 0, true},
      {"bogus", "1.0", -1, false},
      {"1.0", "bogus", 1, true},
      {"bogus", "other", 0, false},
      {"unknown", "0", -1, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Compare(c.a, c.b), c.cmp) << c.a << " vs " << c.b;
    EXPECT_EQ(AtLeast(c.a, c.b), c.atLeast) << c.a << " at least " << c.b;
  }
}

TEST(Version, Find) {
  // A lone number such as 42 has no dot and is not taken; a fifth part is left off.
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"codex-cli 0.164.0 (build 12345)", "0.164.0"},
      {"2.1.328 (Claude Code)", "2.1.328"},
      {"tool version 42", ""},
      {"1.2.3.4.5", "1.2.3.4"},
      {"v10.0", "10.0"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Find(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace brellox::version
