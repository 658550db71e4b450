/*
 * Drives real timers with short limits and records what the watchdog reports. Fires collects the
 * reasons on the timer thread and wakes the test thread through a condition variable. Limits that
 * must not matter in a test are set to an hour, and the absence of a further fire is checked by
 * letting a later timer run first.
 */
#include "proc/watchdog.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace brellox::proc {
namespace {

using namespace std::chrono_literals;

// Records the fires of one dog.
struct Fires {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> reasons;
  Clock::time_point at;  // of the first fire

  Dog::FireFunc func() {
    // The function captures this, so the Fires object has to outlive the watchdog's last call
    // back. The tests declare it before the dog for that reason.
    return [this](std::string_view r) {
      std::lock_guard lk(mu);
      if (reasons.empty()) {
        at = Clock::now();
      }
      reasons.emplace_back(r);
      cv.notify_all();
    };
  }
  std::string waitFirst() {  // also makes `at` safe to read
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return !reasons.empty(); });
    return reasons.front();
  }
  std::vector<std::string> all() {
    std::lock_guard lk(mu);
    return reasons;
  }
};

// Returns once every timer due before d from now has run: the timer thread runs them in order.
void passTimersDueWithin(Duration d) {
  std::mutex mu;
  std::condition_variable cv;
  bool ran = false;
  Timer t = AfterFunc(d, [&] {
    std::lock_guard lk(mu);
    ran = true;
    cv.notify_all();
  });
  std::unique_lock lk(mu);
  cv.wait(lk, [&] { return ran; });
}

const Duration kLong = 1h;

TEST(Dog, FiresWithItsReason) {
  struct Case {
    const char* want;
    Limits lim;
    bool touch;
  } cases[] = {
      {"first_output", {50ms, kLong, kLong}, false},
      {"silence", {kLong, 50ms, kLong}, true},
      {"total", {kLong, kLong, 50ms}, true},
  };
  // In each case only the 50 ms limit can pass in time. The silence case needs its touch, because
  // the activity timer would otherwise wait the full hour for first output.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.want);
    Fires f;
    auto d = NewDog(tc.lim, f.func());
    if (tc.touch) {
      d->Touch();
    }
    EXPECT_EQ(f.waitFirst(), tc.want);
    d->Stop();
  }
}

// Steady activity every few milliseconds until the dog fires.
void keepTouching(Dog& d, Fires& f, Clock::time_point* last, int max = 1 << 30) {
  std::unique_lock lk(f.mu);
  for (int i = 0; i < max; i++) {
    // The wait gives up f.mu while it sleeps, so the timer thread can record a fire; a timeout
    // after 10 ms leads to the next touch.
    if (f.cv.wait_for(lk, 10ms, [&] { return !f.reasons.empty(); })) {
      return;
    }
    // The time is noted before the touch, so it is never later than the one the dog keeps, and the
    // gap measured from it cannot come out shorter than the silence limit.
    lk.unlock();
    *last = Clock::now();
    d.Touch();
    lk.lock();
  }
}

TEST(Dog, TouchesPutSilenceOff) {
  Fires f;
  auto d = NewDog({kLong, 100ms, kLong}, f.func());
  Clock::time_point last;
  // Twenty touches, at least 10 ms apart, span about twice the 100 ms limit, so a dog that ignored
  // them would fire too early.
  keepTouching(*d, f, &last, 20);
  EXPECT_EQ(f.waitFirst(), "silence");
  EXPECT_GE(f.at - last, 100ms);
}

TEST(Dog, TouchesLeaveTheTotalAlone) {
  Fires f;
  auto d = NewDog({kLong, kLong, 300ms}, f.func());
  Clock::time_point last;
  // No maximum worth reaching is given, so the touches go on until the total limit fires.
  keepTouching(*d, f, &last);
  EXPECT_EQ(f.waitFirst(), "total");
}

TEST(Dog, FiresOnceAndNeverAfterStop) {
  {
    Fires f;
    auto d = NewDog({20ms, 20ms, 40ms}, f.func());
    EXPECT_EQ(f.waitFirst(), "first_output");
    d->Touch();  // after the fire: must not arm anything
    // The 40 ms total would come due within this wait if the first fire had left it armed.
    passTimersDueWithin(100ms);
    EXPECT_EQ(f.all(), std::vector<std::string>{"first_output"});
  }
  {
    Fires f;
    auto d = NewDog({20ms, 20ms, 40ms}, f.func());
    d->Touch();
    d->Stop();
    // A touch after Stop must not bring the activity timer back.
    d->Touch();
    passTimersDueWithin(100ms);
    EXPECT_TRUE(f.all().empty());
  }
}

}  // namespace
}  // namespace brellox::proc
