#pragma once
// The watchdog of one CLI run: one call back when the run shows no first sign of life in time,
// falls silent for too long, or runs too long in total.

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/timer.h"

namespace brellox::proc {

struct Limits {
  Duration First{0};    // from the start to the first sign of life
  Duration Silence{0};  // between two signs of life after the first
  Duration Total{0};    // the whole run, from NewDog
};

class Dog : public std::enable_shared_from_this<Dog> {
 public:
  // Called at most once, on the timer thread, with "first_output", "silence" or "total". It
  // must be short; Child::Stop is fine there.
  using FireFunc = std::function<void(std::string_view reason)>;

  Dog(const Dog&) = delete;
  Dog& operator=(const Dog&) = delete;

  // A sign of life. Cheap: an output line touches it.
  void Touch();
  // Disarms the watchdog. A call back already running may still be running when this returns.
  void Stop();

 private:
  friend std::shared_ptr<Dog> NewDog(Limits lim, FireFunc onFire);
  Dog(Limits lim, FireFunc onFire) : lim_(lim), onFire_(std::move(onFire)) {}
  void arm();
  void activityDue();
  void totalDue();
  void fire(std::unique_lock<std::mutex>& lk, std::string_view reason);

  const Limits lim_;
  const FireFunc onFire_;
  std::mutex mu_;
  // The activity timer is re-armed lazily: a touch only notes its time, and a timer that comes
  // due early arms itself again for the rest of the silence.
  Timer timer_;
  Timer total_;
  bool stopped_ = false;
  bool touched_ = false;
  Clock::time_point last_{};
};

// Arms both timers and returns the armed watchdog.
[[nodiscard]] std::shared_ptr<Dog> NewDog(Limits lim, Dog::FireFunc onFire);

}  // namespace brellox::proc
