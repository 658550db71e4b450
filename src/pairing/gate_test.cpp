#include "pairing/gate.h"

#include <gtest/gtest.h>

#include "base/text.h"

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace brellox::pairing {

// Reaches the gate's turn from the tests.
struct GateProbe {
  static bool locked(Gate& g) {
    std::lock_guard lk(g.mu);
    return g.asking;
  }
};

namespace {

using std::chrono::seconds;

// Answers from a list, one per question, and counts the questions.
class scriptedConfirmer : public Confirmer {
 public:
  std::vector<Result<bool>> answers;
  int asked = 0;
  std::string lastUser;

  Result<bool> Confirm(const Token&, std::string_view user) override {
    lastUser = std::string(user);
    return answers.at(static_cast<size_t>(asked++));
  }
};

struct fakeClock {
  Time t = Time::Date(2030, 1, 1, 12, 0, 0);
  void advance(Duration d) { t = t.Add(d); }
};

TEST(Gate, CooldownAfterRefusal) {
  auto inner = std::make_shared<scriptedConfirmer>();
  inner->answers = {false, true, Fail("dialog broke"), true};
  fakeClock clock;
  Gate g;
  g.Inner = inner;
  g.SetClock([&] { return clock.t; });

  auto r = g.Confirm(Token(), "ann");
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(inner->lastUser, "ann");

  // Within 10 s of the refusal: refused without a dialog.
  clock.advance(seconds(9));
  r = g.Confirm(Token(), "ann");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "pairing: asked again too soon after a refusal; try again in 1 s");
  EXPECT_EQ(inner->asked, 1);

  // 10 s after it the dialog shows again.
  clock.advance(seconds(1));
  r = g.Confirm(Token(), "ann");
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(inner->asked, 2);

  // An allowed pairing leaves no cool-down; a failed dialog counts as a refusal.
  r = g.Confirm(Token(), "ann");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "dialog broke");
  EXPECT_EQ(inner->asked, 3);
  clock.advance(seconds(5));
  EXPECT_FALSE(g.Confirm(Token(), "ann"));
  EXPECT_EQ(inner->asked, 3);
}

TEST(Gate, OwnCooldownAndClockSetBack) {
  auto inner = std::make_shared<scriptedConfirmer>();
  inner->answers = {false, false, true};
  fakeClock clock;
  Gate g;
  g.Inner = inner;
  g.Cooldown = seconds(30);
  g.SetClock([&] { return clock.t; });

  ASSERT_TRUE(g.Confirm(Token(), ""));
  clock.advance(seconds(29));
  EXPECT_FALSE(g.Confirm(Token(), ""));
  clock.advance(seconds(1));
  ASSERT_TRUE(g.Confirm(Token(), ""));
  EXPECT_EQ(inner->asked, 2);

  // A clock set back by an hour does not keep the gate shut for an hour.
  clock.advance(-std::chrono::hours(1));
  auto r = g.Confirm(Token(), "");
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(inner->asked, 3);
}

// Holds its first question open until released, then answers with first; later questions
// are answered with later.
class blockingConfirmer : public Confirmer {
 public:
  explicit blockingConfirmer(bool first = false, bool later = false)
      : first_(first), later_(later) {}
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released{release.get_future().share()};
  std::mutex mu;
  int asked = 0;

  Result<bool> Confirm(const Token&, std::string_view) override {
    int n;
    {
      std::lock_guard lk(mu);
      n = ++asked;
    }
    if (n == 1) {
      entered.set_value();
      released.wait();
      return first_;
    }
    return later_;
  }

 private:
  bool first_;
  bool later_;
};

TEST(Gate, LockHeldWhileDialogIsOpen) {
  auto inner = std::make_shared<blockingConfirmer>();
  Gate g;
  g.Inner = inner;
  auto entered = inner->entered.get_future();

  auto first = std::async(std::launch::async, [&] { return g.Confirm(Token(), "ann"); });
  entered.wait();
  EXPECT_TRUE(GateProbe::locked(g));
  auto second = std::async(std::launch::async, [&] { return g.Confirm(Token(), "bob"); });
  inner->release.set_value();

  auto a = first.get();
  ASSERT_TRUE(a);
  EXPECT_FALSE(*a);
  // The second pairing waited for the first dialog and then met its cool-down.
  auto b = second.get();
  ASSERT_FALSE(b);
  EXPECT_TRUE(HasPrefix(b.error().Text(),
                        "pairing: asked again too soon after a refusal; try again in "))
      << b.error().Text();
  EXPECT_EQ(inner->asked, 1);
  EXPECT_FALSE(GateProbe::locked(g));
}

TEST(Gate, CancelledWhileWaitingRecordsNoRefusal) {
  // A's dialog is open; B waits behind it and is cancelled: B is answered at once, and once A
  // is allowed a pairing C right after it gets its dialog.
  auto inner = std::make_shared<blockingConfirmer>(true, true);
  Gate g;
  g.Inner = inner;
  auto entered = inner->entered.get_future();
  auto a = std::async(std::launch::async, [&] { return g.Confirm(Token(), "ann"); });
  entered.wait();

  auto [tokB, cancelB] = Token().WithCancel();
  auto b = std::async(std::launch::async, [&, tokB = tokB] { return g.Confirm(tokB, "bob"); });
  cancelB();
  auto rb = b.get();  // returns while A's dialog is still open
  ASSERT_FALSE(rb);
  EXPECT_TRUE(rb.error().Is(errs::Cancelled())) << rb.error().Text();
  EXPECT_TRUE(GateProbe::locked(g));

  inner->release.set_value();
  auto ra = a.get();
  ASSERT_TRUE(ra);
  EXPECT_TRUE(*ra);
  auto rc = g.Confirm(Token(), "cat");
  ASSERT_TRUE(rc) << rc.error().Text();
  EXPECT_TRUE(*rc);
  EXPECT_EQ(inner->asked, 2);

  // Cancelled before asking: no dialog, no refusal.
  auto [tokD, cancelD] = Token().WithCancel();
  cancelD();
  EXPECT_FALSE(g.Confirm(tokD, "dan"));
  EXPECT_EQ(inner->asked, 2);
  EXPECT_TRUE(g.Confirm(Token(), "eve"));
  EXPECT_EQ(inner->asked, 3);
}

TEST(Gate, NoInnerIsAnError) {
  Gate g;
  auto r = g.Confirm(Token(), "ann");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "pairing: no confirmer");
}

}  // namespace
}  // namespace brellox::pairing
