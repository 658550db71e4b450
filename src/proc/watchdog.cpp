/*
 * Runs two timers per watchdog, one for activity and one for the total time, and reports the first
 * limit that is passed. Touch, Stop and the timer callbacks meet under mu_, where stopped_ decides
 * who ends the watch; whoever sets it takes both timers away and cancels them after unlocking.
 */
#include "proc/watchdog.h"

namespace brellox::proc {

std::shared_ptr<Dog> NewDog(Limits lim, Dog::FireFunc onFire) {
  std::shared_ptr<Dog> d(new Dog(lim, std::move(onFire)));
  d->arm();
  return d;
}

void Dog::arm() {
  // The timers hold only weak references, so a pending timer does not keep the watchdog alive.
  std::weak_ptr<Dog> weak = weak_from_this();
  std::lock_guard lk(mu_);
  timer_ = AfterFunc(lim_.First, [weak] {
    if (auto d = weak.lock()) {
      d->activityDue();
    }
  });
  total_ = AfterFunc(lim_.Total, [weak] {
    if (auto d = weak.lock()) {
      d->totalDue();
    }
  });
}

void Dog::Touch() {
  std::lock_guard lk(mu_);
  if (stopped_) {
    return;
  }
  last_ = Clock::now();
  if (!touched_) {
    touched_ = true;
    // Only the first touch moves the timer, replacing the First limit with Silence.
    timer_.Reset(lim_.Silence);
  }
}

void Dog::activityDue() {
  std::unique_lock lk(mu_);
  if (stopped_) {
    return;
  }
  if (touched_) {
    auto due = last_ + lim_.Silence;
    auto now = Clock::now();
    // With a Silence of 100 ms, a timer set at 0 and a last touch at 60 ms, the timer comes due at
    // 100 ms and is set again for 60 ms.
    if (now < due) {
      timer_.Reset(due - now);
      return;
    }
    fire(lk, "silence");
    return;
  }
  fire(lk, "first_output");
}

void Dog::totalDue() {
  std::unique_lock lk(mu_);
  if (stopped_) {
    return;
  }
  fire(lk, "total");
}

void Dog::fire(std::unique_lock<std::mutex>& lk, std::string_view reason) {
  stopped_ = true;
  Timer a = std::move(timer_);
  Timer b = std::move(total_);
  // Unlocked before the call back, so onFire_ may call Stop or Touch: both see stopped_ and
  // return.
  lk.unlock();
  a.Cancel();
  b.Cancel();
  if (onFire_) {
    onFire_(reason);
  }
}

void Dog::Stop() {
  Timer a;
  Timer b;
  {
    std::lock_guard lk(mu_);
    if (stopped_) {
      return;
    }
    stopped_ = true;
    a = std::move(timer_);
    b = std::move(total_);
  }
  // Outside the lock: cancelling waits for a due timer that may be waiting for it.
  a.Cancel();
  b.Cancel();
}

}  // namespace brellox::proc
