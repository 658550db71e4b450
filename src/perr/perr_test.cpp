/*
 * Checks a coded error's text, its retry flag, and its trip into a program error and back.
 */
#include "perr/perr.h"

#include <gtest/gtest.h>

namespace brellox::perr {
namespace {

TEST(Perr, TextAndRetry) {
  EXPECT_EQ(New("busy").Text(), "busy");
  EXPECT_EQ(Newf("bad_request", "v must be {}", 2).Text(), "bad_request: v must be 2");
  // Needs a catalog entry: an unlisted code would give true.
  EXPECT_FALSE(Retryable("bad_request"));
  EXPECT_TRUE(Retryable("cancelled"));
  EXPECT_TRUE(Retryable("not_in_the_catalog"));
}

TEST(Perr, AsFindsCodedErrorThroughWraps) {
  Time reset = Time::Date(2025, 1, 2, 3, 4, 5);
  ::brellox::Error coded = New("quota_exhausted").WithReset(reset);
  ::brellox::Error wrapped = ::brellox::Error::Wrap("claude: ", coded);
  Error got = As(wrapped);
  EXPECT_EQ(got.Code, "quota_exhausted");
  EXPECT_TRUE(got.ResetsAt.Equal(reset));
  // Detail is empty, so the prefix is followed by the code alone.
  EXPECT_EQ(wrapped.Text(), "claude: quota_exhausted");

  Error plain = As(::brellox::Error("disk full"));
  EXPECT_EQ(plain.Code, "unknown");
  EXPECT_EQ(plain.Detail, "disk full");
}

Result<int> failing() {
  // Building the Result runs the conversion operator, which attaches the payload that As reads in
  // the test below.
  return std::unexpected(Newf("cli_hung", "no output for {} s", 90));
}

TEST(Perr, ConvertsIntoResults) {
  auto r = failing();
  ASSERT_FALSE(r);
  EXPECT_EQ(As(r.error()).Code, "cli_hung");
  EXPECT_EQ(As(r.error()).Detail, "no output for 90 s");
}

}  // namespace
}  // namespace brellox::perr
