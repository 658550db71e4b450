#pragma once
// A wait group counts the tasks a component starts, so that its owner can wait for them before
// it frees what they touch. It starts none: tasks are started by a task group (base/task_group.h)
// or, in httpd, by its own pool.

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/timer.h"

namespace brellox {

class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;
  // The owner must have waited the count down to zero: a task still counted would reach a
  // destroyed group.
  ~WaitGroup() = default;

  void Add(int64_t n = 1) {
    std::lock_guard lock(mu_);
    count_ += n;
  }

  void Done() {
    std::lock_guard lock(mu_);
    if (--count_ <= 0) {
      cv_.notify_all();
    }
  }

  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ <= 0; });
  }

  // Waits until the count is zero or d passes; true when it reached zero.
  bool WaitFor(Duration d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return count_ <= 0; });
  }

  int64_t Count() const {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int64_t count_ = 0;
};

}  // namespace brellox
