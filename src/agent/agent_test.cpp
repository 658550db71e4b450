#include "agent/agent.h"

#include <gtest/gtest.h>

namespace brellox::agent {
namespace {

TEST(Job, FilesFallsBackToDir) {
  Job s;
  s.Dir = "/work";
  EXPECT_EQ(s.Files(), "/work");
  s.FilesDir = "/scratch";
  EXPECT_EQ(s.Files(), "/scratch");
}

TEST(Hooks, SafeFillsOnlyTheCallbacksAdaptersCallUnconditionally) {
  Hooks safe = Hooks{}.Safe();
  ASSERT_TRUE(safe.Touch && safe.RateLimit && safe.Log);
  safe.Touch();
  safe.RateLimit(RateLimit{});
  safe.Log("x");
  EXPECT_FALSE(safe.Bind);
  EXPECT_FALSE(safe.ProxyStats);

  int touched = 0;
  Hooks given;
  given.Touch = [&] { touched++; };
  given.Safe().Touch();
  EXPECT_EQ(touched, 1);
}

TEST(Hooks, Unreachable) {
  struct Case {
    ProxyCounts counts;
    bool want;
  } cases[] = {
      {{0, 0, 0}, false},  // the relay saw nothing
      {{3, 3, 0}, true},
      {{3, 2, 1}, false},  // one request got through
      {{2, 0, 0}, false},  // answered, but with errors: not a reachability problem
  };
  for (const auto& tc : cases) {
    Hooks h;
    h.ProxyStats = [&] { return tc.counts; };
    EXPECT_EQ(h.Unreachable(), tc.want)
        << tc.counts.Requests << "/" << tc.counts.Failures << "/" << tc.counts.Successes;
  }
  EXPECT_FALSE(Hooks{}.Unreachable());
}

}  // namespace
}  // namespace brellox::agent
