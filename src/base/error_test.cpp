#include "base/error.h"

#include <gtest/gtest.h>

namespace brellox {
namespace {

struct Tag : ErrorPayload {
  int n;
  explicit Tag(int v) : n(v) {}
};

TEST(Error, WrapKeepsIdentityAndPayload) {
  Error base = Error::WithPayload("quota", std::make_shared<Tag>(7));
  Error wrapped = Error::Wrap("install: ", Error::Wrap("download: ", base));
  EXPECT_EQ(wrapped.Text(), "install: download: quota");
  EXPECT_TRUE(wrapped.Is(base));
  ASSERT_NE(wrapped.Find<Tag>(), nullptr);
  EXPECT_EQ(wrapped.Find<Tag>()->n, 7);

  // Same text, other identity.
  EXPECT_FALSE(Error("quota").Is(base));
  EXPECT_FALSE(base.Is(wrapped));
  EXPECT_EQ(Error("plain").Find<Tag>(), nullptr);
}

TEST(Error, SentinelsThroughWraps) {
  Error e = Error::WrapText("read frame failed", errs::UnexpectedEOF());
  EXPECT_TRUE(e.Is(errs::UnexpectedEOF()));
  EXPECT_FALSE(e.Is(errs::EndOfInput()));
  EXPECT_EQ(fmt::format("{}", e), "read frame failed");
}

Result<int> half(int x) {
  if (x % 2 != 0) {
    return Failf("{} is odd", x);
  }
  return x / 2;
}

Result<void> quarter(int x, int& out) {
  auto h = half(x);
  BRELLOX_TRY(h);
  auto q = half(*h);
  BRELLOX_TRY(q);
  out = *q;
  return {};
}

TEST(Error, TryPropagates) {
  int out = 0;
  EXPECT_TRUE(quarter(8, out));
  EXPECT_EQ(out, 2);
  auto r = quarter(6, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "3 is odd");
}

}  // namespace
}  // namespace brellox
