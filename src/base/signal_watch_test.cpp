#include "base/signal_watch.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

namespace brellox {
namespace {

using namespace std::chrono_literals;

TEST(SignalWatch, InterruptAndTerminationRunTheCallbackOnce) {
  for (int sig : {SIGINT, SIGTERM}) {
    std::atomic<int> runs{0};
    std::promise<void> ran;
    auto w = SignalWatch::Start([&] {
      if (++runs == 1) {
        ran.set_value();
      }
    });
    ASSERT_TRUE(w) << w.error().Text();
    EXPECT_FALSE(SignalWatch::Start([] {})) << "a second watcher at the same time";
    ASSERT_EQ(::kill(::getpid(), sig), 0);
    ASSERT_EQ(ran.get_future().wait_for(20s), std::future_status::ready) << sig;
    ASSERT_EQ(::kill(::getpid(), sig), 0);  // swallowed: the watch has done its one job
    w->reset();
    EXPECT_EQ(runs, 1) << sig;
  }
}

volatile sig_atomic_t earlierHandlerRan = 0;
extern "C" void earlierHandler(int) {
  earlierHandlerRan = 1;
}

TEST(SignalWatch, StoppingPutsTheEarlierHandlerBack) {
  struct sigaction sa {
  }, old{};
  sa.sa_handler = earlierHandler;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(::sigaction(SIGTERM, &sa, &old), 0);
  {
    auto w = SignalWatch::Start([] {});
    ASSERT_TRUE(w) << w.error().Text();
  }
  ASSERT_EQ(::raise(SIGTERM), 0);  // handled on this thread before raise returns
  EXPECT_EQ(earlierHandlerRan, 1);
  ::sigaction(SIGTERM, &old, nullptr);
}

}  // namespace
}  // namespace brellox
