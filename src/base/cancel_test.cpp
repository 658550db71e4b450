#include "base/cancel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

namespace brellox {
namespace {

using namespace std::chrono_literals;

TEST(Token, BackgroundNeverFires) {
  Token t;
  EXPECT_FALSE(t.Fired());
  EXPECT_FALSE(t.Err());
  EXPECT_FALSE(t.WaitFor(1ms));
}

TEST(Token, CancelFiresChildrenNotParent) {
  auto [parent, cancelParent] = Token().WithCancel();
  auto [child, cancelChild] = parent.WithCancel();
  auto [grandchild, cancelGrand] = child.WithCancel();
  cancelChild();
  EXPECT_TRUE(child.Fired());
  EXPECT_TRUE(grandchild.Fired());
  EXPECT_FALSE(parent.Fired());
  EXPECT_TRUE(child.Err()->Is(errs::Cancelled()));

  auto [other, cancelOther] = parent.WithCancel();
  cancelParent();
  EXPECT_TRUE(other.Fired());
  cancelOther();  // twice is harmless
  cancelGrand();
}

TEST(Token, DeadlineFiresWithItsError) {
  auto [parent, cancelParent] = Token().WithCancel();
  auto [t, cancel] = parent.WithTimeout(20ms);
  auto [child, cancelChild] = t.WithCancel();
  EXPECT_TRUE(child.WaitFor(10s));
  EXPECT_TRUE(t.Err()->Is(errs::DeadlineExceeded()));
  EXPECT_TRUE(child.Err()->Is(errs::DeadlineExceeded()));
  EXPECT_FALSE(parent.Fired());
  cancel();
  cancelChild();
  cancelParent();
}

TEST(Token, CancelBeforeDeadlineReportsCancelled) {
  auto [t, cancel] = Token().WithTimeout(1h);
  cancel();
  EXPECT_TRUE(t.Err()->Is(errs::Cancelled()));
}

TEST(Token, CallbacksRunOnceAndRegistrationRemoves) {
  auto [t, cancel] = Token().WithCancel();
  std::atomic<int> ran{0}, removed{0};
  auto r1 = t.OnFire([&] { ran++; });
  {
    auto r2 = t.OnFire([&] { removed++; });
  }
  std::thread a([&] { cancel(); });
  std::thread b([&] { cancel(); });
  a.join();
  b.join();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(removed, 0);
  // Registering on a fired token runs at once.
  auto r3 = t.OnFire([&] { ran++; });
  EXPECT_EQ(ran, 2);
}

TEST(Token, RegistrationWaitsForRunningCallback) {
  auto [t, cancel] = Token().WithCancel();
  std::latch started(1);
  std::atomic<bool> finished{false};
  auto reg = std::make_unique<Registration>(t.OnFire([&] {
    started.count_down();
    std::this_thread::sleep_for(50ms);
    finished = true;
  }));
  std::thread firer([&] { cancel(); });
  started.wait();
  reg.reset();  // must not return while the callback runs
  EXPECT_TRUE(finished);
  firer.join();
}

TEST(Timer, FiresCancelsAndResets) {
  std::atomic<int> n{0};
  std::latch fired(1);
  Timer t = AfterFunc(5ms, [&] {
    n++;
    fired.count_down();
  });
  fired.wait();
  EXPECT_FALSE(t.Cancel());  // already fired

  Timer u = AfterFunc(1h, [&] { n += 100; });
  EXPECT_TRUE(u.Cancel());

  std::latch again(1);
  Timer v = AfterFunc(1h, [&] {
    n += 10;
    again.count_down();
  });
  EXPECT_TRUE(v.Reset(1ms));
  again.wait();
  EXPECT_EQ(n, 11);
}

}  // namespace
}  // namespace brellox
