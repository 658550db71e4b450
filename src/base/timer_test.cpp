#include "base/timer.h"

#include <gtest/gtest.h>

#include "base/cancel.h"

namespace brellox {
namespace {

TEST(TimerService, KnowsItsOwnThread) {
  EXPECT_FALSE(TimerService::Get().OnTimerThread());
  auto [ran, markRan] = Token().WithCancel();
  bool inside = false;
  Timer t = AfterFunc(Duration::zero(), [&inside, markRan = markRan] {
    inside = TimerService::Get().OnTimerThread();
    markRan();
  });
  ASSERT_TRUE(ran.WaitFor(std::chrono::seconds(10)));
  EXPECT_TRUE(inside);
}

}  // namespace
}  // namespace brellox
