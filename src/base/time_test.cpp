#include "base/time.h"

#include <gtest/gtest.h>

namespace brellox {
namespace {

TEST(Time, ZeroValue) {
  Time z;
  EXPECT_TRUE(z.IsZero());
  EXPECT_EQ(z.RFC3339(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(z.RFC3339Nano(), "0001-01-01T00:00:00Z");
  auto p = Time::ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->IsZero());
}

TEST(Time, Formats) {
  Time t = Time::Date(2025, 1, 2, 5, 4, 5, 120000000, 2 * 3600);
  EXPECT_EQ(t.RFC3339(), "2025-01-02T05:04:05+02:00");
  EXPECT_EQ(t.RFC3339Nano(), "2025-01-02T05:04:05.12+02:00");
  EXPECT_EQ(t.WireText(), "2025-01-02T03:04:05Z");
  // Local 00:30 east of UTC is the previous UTC day.
  EXPECT_EQ(Time::Date(2025, 3, 1, 0, 30, 0, 0, 3600).WireText(), "2025-02-28T23:30:00Z");
  EXPECT_EQ(Time::Date(2024, 6, 1, 12, 0, 0, 0, -(5 * 3600 + 30 * 60)).RFC3339(),
            "2024-06-01T12:00:00-05:30");
  EXPECT_EQ(Time::FromUnix(0).RFC3339(), "1970-01-01T00:00:00Z");
  EXPECT_EQ(Time::FromUnix(1735787045).RFC3339(), "2025-01-02T03:04:05Z");
}

TEST(Time, ParseRoundTripsAndRejects) {
  for (const char* s : {"2025-01-02T03:04:05Z", "2025-01-02T05:04:05.000000001+02:00",
                        "1999-12-31T23:59:59.5-07:00"}) {
    auto t = Time::ParseRFC3339(s);
    ASSERT_TRUE(t) << s;
    EXPECT_EQ(t->RFC3339Nano(), s);
  }
  for (const char* s : {"", "2025-01-02", "2025-01-02T03:04:05", "2025-13-02T03:04:05Z",
                        "2025-01-02T03:04:05+0200", "2025-01-02T03:04:05Zjunk"}) {
    EXPECT_FALSE(Time::ParseRFC3339(s)) << s;
  }
  auto a = Time::ParseRFC3339("2025-01-02T05:04:05+02:00");
  auto b = Time::ParseRFC3339("2025-01-02T03:04:05Z");
  EXPECT_TRUE(a->Equal(*b));
}

TEST(Time, Arithmetic) {
  Time t = Time::FromUnix(100, 900000000);
  Time u = t.Add(std::chrono::milliseconds(200));
  EXPECT_EQ(u.Unix(), 101);
  EXPECT_EQ(u.Nanosecond(), 100000000);
  EXPECT_EQ(u.Sub(t), std::chrono::milliseconds(200));
  EXPECT_TRUE(t.Before(u));
  EXPECT_TRUE(u.Add(std::chrono::seconds(-1)).Before(t));
}

}  // namespace
}  // namespace brellox
