#pragma once
// One process-wide timer thread for deadlines, watchdogs, stop escalation and delays.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace brellox {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

class TimerService;

// A handle to one timer. Cancelling or destroying the handle stops a timer that has not fired;
// Reset re-arms it with a new delay (also after it fired).
class Timer {
 public:
  Timer() = default;
  Timer(Timer&&) noexcept;
  Timer& operator=(Timer&&) noexcept;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer();

  // Returns true when the timer was armed and is now stopped before firing.
  bool Cancel();
  // Arms the timer again to fire after d; returns true when it was still armed.
  bool Reset(Duration d);
  // Lets the timer run on without a handle (it fires once, then is gone).
  void Detach();

 private:
  friend class TimerService;
  Timer(std::shared_ptr<TimerService> svc, uint64_t id) : svc_(std::move(svc)), id_(id) {}
  std::shared_ptr<TimerService> svc_;
  uint64_t id_ = 0;
};

class TimerService : public std::enable_shared_from_this<TimerService> {
 public:
  // The process-wide service; its thread starts on first use.
  static TimerService& Get();

  // Runs fn on the timer thread after d. Callbacks must be short: they run one at a time.
  [[nodiscard]] Timer After(Duration d, std::function<void()> fn);

  // True when called on the timer thread, that is from inside a timer callback: a wait there
  // would hold up every timer of the process, the ones that would end the wait included.
  [[nodiscard]] bool OnTimerThread() const;

  ~TimerService();
  struct Impl;

 private:
  friend class Timer;
  TimerService();
  bool cancel(uint64_t id);
  bool reset(uint64_t id, Duration d);
  void detach(uint64_t id);
  std::unique_ptr<Impl> impl_;
};

// Convenience: TimerService::Get().After(d, fn).
[[nodiscard]] inline Timer AfterFunc(Duration d, std::function<void()> fn) {
  return TimerService::Get().After(d, std::move(fn));
}

}  // namespace brellox
